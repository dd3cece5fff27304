#include "cli/usage_errors.h"

#include "cli/command_habits.h"

#include <CLI/App.hpp>  // CLI11's App alone: neither its help nor its config files
#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>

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
  std::string number = text;
  for (char& c : number) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  for (const std::string_view prefix : {"PIC18F", "18F"}) {
    if (number.starts_with(prefix)) {
      number.erase(0, prefix.size());
      break;
    }
  }
  for (const char* known : {"2455", "2550", "4455", "4550"}) {
    if (number == known)
      return number;
  }
  return std::nullopt;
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

std::string DidYouMean(const std::optional<std::string>& name) {
  return name ? "; did you mean '" + *name + "'?" : "";
}

}  // namespace

namespace {

// The names of the commands that the command takes (watch: upload, verify or read).
std::string CommandList(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::App* each : command.get_subcommands([](const CLI::App*) { return true; }))
    names.push_back(each->get_name());
  std::string listed;
  for (std::size_t index = 0; index < names.size(); ++index)
    listed += (index == 0 ? "" : index + 1 == names.size() ? " or " : ", ") + names[index];
  return listed;
}

// The option of that name, on the command or above it.
const CLI::Option* FindOption(const CLI::App* command, const std::string& name) {
  for (; command != nullptr; command = command->get_parent()) {
    for (const CLI::Option* option : command->get_options()) {
      if (option->check_name(name))
        return option;
    }
  }
  return nullptr;
}

// "--retry" of CLI11's "--retry: ...".
std::string NameBefore(const std::string& what, const std::string& separator) {
  const auto at = what.find(separator);
  return at == std::string::npos ? std::string() : what.substr(0, at);
}

// The names, listed: "upload", "upload and verify", "upload, verify and read".
std::string Listed(const std::vector<std::string>& names) {
  std::string listed;
  for (std::size_t index = 0; index < names.size(); ++index)
    listed += (index == 0 ? "" : index + 1 == names.size() ? " and " : ", ") + names[index];
  return listed;
}

bool HasOption(const CLI::App& command, const std::string& name) {
  const std::vector<const CLI::Option*> options = command.get_options();
  return std::any_of(options.begin(), options.end(),
                     [&](const CLI::Option* option) { return option->check_name(name); });
}

// An option of the command given before it ("vantro-cli --read-size 16 upload f.hex"), which
// the program does not take: where it belongs. Nothing when the option is none of the parsed
// command's (or of a command above it, under the program).
std::optional<std::string> BeforeItsCommand(const CLI::App& app, const CLI::App* command,
                                            const std::vector<std::string>& stray,
                                            std::vector<std::string>::const_iterator word) {
  const std::string name = OptionName(*word);
  const CLI::App* owner = command;
  while (owner != nullptr && owner->get_parent() != nullptr && !HasOption(*owner, name))
    owner = owner->get_parent();
  if (owner == nullptr || owner->get_parent() == nullptr)
    return std::nullopt;
  std::string path;
  for (const CLI::App* each = owner; each->get_parent() != nullptr; each = each->get_parent())
    path = each->get_name() + (path.empty() ? "" : " ") + path;
  // As it was given, with its value when it takes one (--read-size 16, --read-size=16).
  std::string given = *word;
  const CLI::Option* option = FindOption(owner, name);
  const auto next = std::next(word);
  if (given == name && option != nullptr && option->get_expected_min() > 0 && next != stray.end() &&
      !IsOption(*next))
    given += " " + *next;
  // The commands that take it, and whether a command under another takes it too (watch's).
  std::vector<std::string> owners;
  std::vector<std::string> above;
  for (const CLI::App* each : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (HasOption(*each, name))
      owners.push_back(each->get_name());
    const std::vector<const CLI::App*> inner =
        each->get_subcommands([](const CLI::App*) { return true; });
    if (std::any_of(inner.begin(), inner.end(),
                    [&](const CLI::App* under) { return HasOption(*under, name); }))
      above.push_back(each->get_name());
  }
  std::string takers = Listed(owners);
  if (!above.empty())
    takers += owners.empty() ? "the commands under " + Listed(above)
                             : " (also under " + Listed(above) + ")";
  return name + " is an option of " + takers + "; write it after the command: vantro-cli " + path +
         " " + given + " ...";
}

// What went wrong, without the hint.
std::string WhatWentWrong(const CLI::App& app, const CLI::ParseError& error,
                          const CLI::App* command, const std::string& commandPath) {
  const std::string what = error.what();
  const std::vector<std::string> stray = app.remaining(true);
  const bool extras = dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr;
  const bool required = dynamic_cast<const CLI::RequiredError*>(&error) != nullptr;
  const auto word = std::find_if(stray.begin(), stray.end(),
                                 [](const std::string& each) { return !IsOption(each); });
  if ((extras || required) && command == nullptr && word != stray.end()) {
    // The first word that is no option stands where the command belongs.
    std::vector<std::string> commands;
    for (const CLI::App* each : app.get_subcommands([](const CLI::App*) { return true; }))
      commands.push_back(each->get_name());
    return "unknown command '" + *word + "'" + DidYouMean(ClosestName(*word, commands));
  }
  const auto strayOption = std::find_if(stray.begin(), stray.end(), IsOption);
  if ((extras || required) && strayOption != stray.end()) {
    std::vector<std::string> names;
    for (const CLI::App* each = command != nullptr ? command : &app; each != nullptr;
         each = each->get_parent()) {
      const std::vector<std::string> own = OptionNames(*each);
      names.insert(names.end(), own.begin(), own.end());
    }
    if (const auto early = BeforeItsCommand(app, command, stray, strayOption))
      return *early;
    const std::string name = OptionName(*strayOption);
    return "unknown option '" + name + "'" + DidYouMean(ClosestName(name, names));
  }
  if ((extras || required) && command == nullptr)
    return "a command is needed (list, detect, upload, ...)";
  // A command of commands (watch also runs a job without one): the word in place of its command.
  if ((extras || required) && command != nullptr &&
      !command->get_subcommands([](const CLI::App*) { return true; }).empty() &&
      command->get_subcommands().empty()) {
    if (word != stray.end())
      return commandPath + " runs " + CommandList(*command) + ", not '" + *word + "'";
    if (command->get_require_subcommand_min() > 0)
      return commandPath + " needs a command: " + CommandList(*command);
  }
  if (extras && !stray.empty())
    return commandPath + " takes no argument '" + stray.front() + "'";
  if (required) {
    // CLI11: "FILE is required".
    const std::string suffix = " is required";
    if (what.ends_with(suffix))
      return commandPath + " needs " + what.substr(0, what.size() - suffix.size());
  }
  if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
    // CLI11: "--retry: " and the check's own words, which name the option.
    const std::string name = NameBefore(what, ": ");
    const std::string words = name.empty() ? what : what.substr(name.size() + 2);
    return words.starts_with(name) ? words : name + ": " + words;
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    // CLI11: "--log: 1 required FILE missing", "--log: At Most 1 required but received 2".
    const std::string name = NameBefore(what, ": ");
    if (!name.empty() && what.find(" received ") != std::string::npos)
      return name + " is given more than once; give it once";
    if (!name.empty()) {
      const CLI::Option* option = FindOption(command != nullptr ? command : &app, name);
      const std::string value = option != nullptr ? option->get_type_name() : std::string();
      return name + " needs a value" + (value.empty() ? std::string() : " (" + value + ")");
    }
  }
  if (dynamic_cast<const CLI::RequiresError*>(&error) != nullptr) {
    // CLI11: "--real-time requires --emulated".
    const std::string first = NameBefore(what, " requires ");
    if (!first.empty())
      return first + " needs " + what.substr(first.size() + 10);
  }
  if (dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr) {
    // CLI11: "--device excludes --all".
    const std::string first = NameBefore(what, " excludes ");
    if (!first.empty())
      return first + " and " + what.substr(first.size() + 10) + " do not go together";
  }
  if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
    // CLI11: "--json: too many inputs for a flag", "Could not convert: --x = y".
    const std::string name = NameBefore(what, ": ");
    if (!name.empty() && name.starts_with("-"))
      return name + " takes no value";
    const std::string prefix = "Could not convert: ";
    if (what.starts_with(prefix)) {
      const std::string rest = what.substr(prefix.size());
      const std::string option = NameBefore(rest, " = ");
      if (!option.empty())
        return option + " does not take \"" + rest.substr(option.size() + 3) + "\"";
    }
  }
  return "the command line cannot be read (" + what + ")";
}

}  // namespace

std::string HelpHint(const CLI::App* command) {
  // The help of the program's command: watch's covers its upload, verify and read.
  while (command != nullptr && command->get_parent() != nullptr &&
         command->get_parent()->get_parent() != nullptr)
    command = command->get_parent();
  return command != nullptr && command->get_parent() != nullptr
             ? "See vantro-cli help " + command->get_name() + "."
             : "See vantro-cli --help.";
}

std::string UsageMessage(const std::string& what, const CLI::App* command) {
  const bool ended = !what.empty() && (what.back() == '?' || what.back() == '.');
  return what + (ended ? " " : ". ") + HelpHint(command);
}

std::string DescribeUsageError(const CLI::App& app, const CLI::ParseError& error) {
  // The command parsed last, under watch its command on each board.
  const CLI::App* command = nullptr;
  std::string path;
  for (std::vector<CLI::App*> parsed = app.get_subcommands(); !parsed.empty();
       parsed = parsed.back()->get_subcommands()) {
    command = parsed.back();
    path += (path.empty() ? "" : " ") + command->get_name();
  }
  if (command == nullptr) {
    // Another flasher's name for a command: the mistake points to the command's own help.
    const std::vector<std::string> stray = app.remaining(true);
    const auto word = std::find_if(stray.begin(), stray.end(),
                                   [](const std::string& each) { return !IsOption(each); });
    if (word != stray.end()) {
      if (const std::optional<std::string> usual = UsualCommandFor(*word)) {
        return UsageMessage("unknown command '" + *word + "'; did you mean '" + *usual + "'?",
                            app.get_subcommand(*usual));
      }
    }
  }
  return UsageMessage(WhatWentWrong(app, error, command, path), command);
}

}  // namespace vantro::cli
