/*
 * Turns a failed parse into a message that names the wrong word and points to the help.
 * DescribeUsageError reads the words left over in the app, so it must follow the failed parse of
 * that same app. It decides whether a command, an option or an argument is at fault and passes a
 * mistaken name to ClosestName, which ranks the known ones by EditDistance. TargetNumber stands
 * apart and reduces a chip's spelling to its digits.
 */
#include "cli/usage_errors.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <regex>

namespace vantro::cli {

std::size_t EditDistance(const std::string& a, const std::string& b) {
  // Optimal string alignment: Levenshtein's three edits and the swap of neighbours.
  const std::size_t rows = a.size() + 1;
  const std::size_t columns = b.size() + 1;
  std::vector<std::size_t> d(rows * columns, 0);
  // at(i, j) is the distance between the first i characters of a and the first j of b, so row 0
  // and column 0 are pure insertions or deletions.
  auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * columns + j]; };
  for (std::size_t i = 0; i < rows; ++i)
    at(i, 0) = i;
  for (std::size_t j = 0; j < columns; ++j)
    at(0, j) = j;
  for (std::size_t i = 1; i < rows; ++i) {
    for (std::size_t j = 1; j < columns; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      // A swap counts as one edit instead of two substitutions: for "uplaod" and "upload", at(5,
      // 5) becomes at(3, 3) + 1 = 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
    }
  }
  return at(rows - 1, columns - 1);
}

std::optional<std::string> ClosestName(const std::string& word,
                                       const std::vector<std::string>& names) {
  constexpr std::size_t kMostEdits = 2;
  std::optional<std::string> closest;
  // Starts one past the limit, so the strict comparison rejects a distance of 3 and lets a later
  // equal name change nothing.
  std::size_t best = kMostEdits + 1;
  for (const std::string& name : names) {
    const std::size_t distance = EditDistance(word, name);
    if (distance < best) {
      best = distance;
      closest = name;
    }
  }
  return closest;
}

std::optional<std::string> TargetNumber(const std::string& text) {
  static const std::regex kTarget("((PIC)?18F)?(2455|2550|4455|4550)", std::regex::icase);
  std::smatch match;
  if (!std::regex_match(text, match, kTarget))
    return std::nullopt;
  // Group 3 holds the digits whichever optional prefix matched; "PIC4550" fails, since PIC counts
  // only before 18F.
  return match[3].str();
}

namespace {

bool IsOption(const std::string& word) {
  return word.size() > 1 && word[0] == '-';
}

// "--tagret" of "--tagret=4455".
std::string OptionName(const std::string& word) {
  // Without '=' find gives npos, and substr then keeps the whole word.
  return word.substr(0, word.find('='));
}

std::vector<std::string> OptionNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames())
      names.push_back("--" + name);
    for (const std::string& name : option->get_snames())
      names.push_back("-" + name);
  }
  return names;
}

std::string HelpHint(const CLI::App* command) {
  return command ? " See vantro-cli help " + command->get_name() + "." : " See vantro-cli --help.";
}

std::string DidYouMean(const std::optional<std::string>& name) {
  return name ? "; did you mean '" + *name + "'?" : ".";
}

}  // namespace

std::optional<std::string> DescribeUsageError(const CLI::App& app, const CLI::ParseError& error) {
  const bool extras = dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr;
  const bool required = dynamic_cast<const CLI::RequiredError*>(&error) != nullptr;
  if (!extras && !required)
    return std::nullopt;
  const std::vector<CLI::App*> parsed = app.get_subcommands();
  const CLI::App* command = parsed.empty() ? nullptr : parsed.back();
  // Recursive, so that words left over behind the command are found too. They are examined before
  // the error's kind matters: a mistyped option is named even when the error is a missing
  // argument.
  const std::vector<std::string> stray = app.remaining(true);

  if (command == nullptr) {
    // The first word that is no option stands where the command belongs.
    const auto word = std::find_if(stray.begin(), stray.end(),
                                   [](const std::string& each) { return !IsOption(each); });
    if (word != stray.end()) {
      std::vector<std::string> commands;
      // The filter that accepts everything yields the registered commands; the call without one
      // above yields only those parsed.
      for (const CLI::App* each : app.get_subcommands([](const CLI::App*) { return true; }))
        commands.push_back(each->get_name());
      return "unknown command '" + *word + "'" + DidYouMean(ClosestName(*word, commands)) +
             HelpHint(nullptr);
    }
  }
  const auto option = std::find_if(stray.begin(), stray.end(), IsOption);
  if (option != stray.end()) {
    std::vector<std::string> names = OptionNames(app);
    if (command != nullptr) {
      // Kept in a variable because both iterators of the insert must come from the same vector.
      const std::vector<std::string> own = OptionNames(*command);
      names.insert(names.end(), own.begin(), own.end());
    }
    const std::string name = OptionName(*option);
    return "unknown option '" + name + "'" + DidYouMean(ClosestName(name, names)) +
           HelpHint(command);
  }
  if (command == nullptr)
    return std::string("a command is needed (list, detect, upload, ...).") + HelpHint(nullptr);
  if (!stray.empty()) {
    return command->get_name() + " takes no argument '" + stray.front() + "'." + HelpHint(command);
  }
  // CLI11: "FILE is required".
  std::string what = error.what();
  const std::string suffix = " is required";
  // "FILE is required" is cut from 16 to 4 characters, giving "upload needs FILE."; other wording
  // stays whole.
  if (what.size() > suffix.size() && what.ends_with(suffix))
    what.resize(what.size() - suffix.size());
  return command->get_name() + " needs " + what + "." + HelpHint(command);
}

}  // namespace vantro::cli
