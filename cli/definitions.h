// The definitions of vantro-cli's commands and options, and what the parse made of them, for
// the files that define a command: each call is the CLI11 call it names, made in
// definitions.cpp, so that those files neither include CLI11 nor compile its templates (which
// cost seconds per file).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace vantro::cli {

// A check of an option's value in the program's words: the message when the value is refused,
// nothing when it is taken. A transform may also rewrite the value.
using ValueCheck = std::function<std::optional<std::string>(std::string&)>;

// A check and the name of its CLI11 validator (empty: the help shows the value's name alone;
// completion.cpp reads the choices from OneOf's).
struct ValueRule {
  ValueCheck check;
  std::string name;
};

// An option being defined; each call is CLI::Option's of the same name.
class OptionDefinition {
 public:
  explicit OptionDefinition(CLI::Option* option) : option_(option) {}

  OptionDefinition& Required();
  OptionDefinition& TypeName(const std::string& name);
  // The rule sees a copy of the value (CLI::Option::check).
  OptionDefinition& Check(const ValueRule& rule);
  // The rule may rewrite the value (CLI::Option::transform).
  OptionDefinition& Transform(const ValueRule& rule);
  // The value is one of these (CLI::IsMember).
  OptionDefinition& MemberOf(const std::vector<std::string>& values);
  OptionDefinition& Excludes(CLI::Option* other);
  OptionDefinition& Needs(CLI::Option* other);
  // Every occurrence counts, each with one value (MultiOptionPolicy::TakeAll, no extra
  // arguments).
  OptionDefinition& Repeatable();

  CLI::Option* option() const { return option_; }
  operator CLI::Option*() const { return option_; }

 private:
  CLI::Option* option_;
};

// A command under the program (or under another command).
CLI::App* AddCommand(CLI::App& parent, const std::string& name, const std::string& description);
// Between least and most of the command's own commands must be given.
void RequireCommands(CLI::App& command, std::size_t least, std::size_t most);
// The program's options may stand after the command's name too.
void Fallthrough(CLI::App& command);

OptionDefinition AddOption(CLI::App& command, const std::string& name, std::string& value,
                           const std::string& text);
OptionDefinition AddOption(CLI::App& command, const std::string& name, int& value,
                           const std::string& text);
OptionDefinition AddOption(CLI::App& command, const std::string& name, double& value,
                           const std::string& text);
OptionDefinition AddOption(CLI::App& command, const std::string& name, std::size_t& value,
                           const std::string& text);
OptionDefinition AddOption(CLI::App& command, const std::string& name,
                           std::vector<std::string>& values, const std::string& text);
OptionDefinition AddFlag(CLI::App& command, const std::string& name, bool& value,
                         const std::string& text);
// A flag that takes a value only in the --name=VALUE form.
OptionDefinition AddFlag(CLI::App& command, const std::string& name, std::string& value,
                         const std::string& text);

// After the parse: whether the option was given, whether the command was, the option's name
// as the help shows it ("--station").
bool Given(const CLI::Option* option);
bool Parsed(const CLI::App* command);
std::string NameOf(const CLI::Option* option);

}  // namespace vantro::cli
