// Which kind of file a command reads or writes: Intel HEX, or a raw binary (by --format, else
// by a name ending in .bin), and where a binary's byte 0 goes (--address).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantro::cli {

// --format bin or hex decides; without it a name ending in ".bin" (in any case) is a binary.
bool IsBinaryFile(const std::string& file, const std::string& format);

// A flash address as --address takes it: hexadecimal with 0x, or decimal; 0x0000 to 0x7FFF.
std::optional<std::uint32_t> ParseFlashAddress(const std::string& text);

}  // namespace vantro::cli
