// The few pieces of JSON that vantro-cli writes: strings with their escapes, and one object per
// device on one line.
#pragma once

#include <string>

namespace vantro::cli {

std::string JsonString(const std::string& text);

}  // namespace vantro::cli
