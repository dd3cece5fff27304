/*
 * Translates a word typed out of habit into this program's command by an exact, case-sensitive
 * search of a small fixed table.
 */
#include "cli/command_habits.h"

#include <array>
#include <string_view>
#include <utility>

namespace vantro::cli {

std::optional<std::string> UsualCommandFor(const std::string& word) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kHabits{{
      {"flash", "upload"},
      {"write", "upload"},
      {"program", "upload"},
  }};
  for (const auto& [habit, command] : kHabits) {
    if (word == habit)
      return std::string(command);
  }
  return std::nullopt;
}

}  // namespace vantro::cli
