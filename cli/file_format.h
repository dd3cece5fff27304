// Which kind of file a command reads or writes: Intel HEX, or a raw binary (by --format, else
// by a name ending in .bin).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantro::cli {

// --format bin or hex decides; without it a name ending in ".bin" (in any case) is a binary.
bool IsBinaryFile(const std::string& file, const std::string& format);

}  // namespace vantro::cli
