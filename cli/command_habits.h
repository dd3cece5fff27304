// The names that users of other flashers type for this program's commands: "flash", "write"
// and "program" are upload here. They stay unknown commands (a script that runs them should
// not flash by accident of a synonym), but the mistake names the command meant.
#pragma once

#include <optional>
#include <string>

namespace vantro::cli {

// "upload" for "flash", "write" and "program"; nothing for any other word.
std::optional<std::string> UsualCommandFor(const std::string& word);

}  // namespace vantro::cli
