/*
 * Wraps CLI11 so that commands can be defined through a few functions and OptionDefinition.
 * AddOption and AddFlag bind an option to a caller's variable and return an OptionDefinition,
 * whose methods change that same option and return it for chaining. ValidatorOf turns a ValueRule
 * into a CLI11 validator for Check and Transform. Given and Parsed have their answers only after
 * the program has parsed its command line.
 */
#include "cli/definitions.h"

#include <CLI/CLI.hpp>
#include <utility>

namespace vantro::cli {
namespace {

CLI::Validator ValidatorOf(const ValueRule& rule) {
  // CLI11 takes an empty string for success, so nullopt becomes "". The check is copied, as the
  // rule may be a temporary. The empty description keeps CLI11 from adding to the type name, which
  // completion compares with "FILE" and "DIR".
  CLI::Validator validator(
      [check = rule.check](std::string& text) { return check(text).value_or(""); }, "");
  // Completion finds the validator of a choice by this name.
  if (!rule.name.empty())
    validator.name(rule.name);
  return validator;
}

}  // namespace

OptionDefinition& OptionDefinition::Required() {
  option_->required();
  return *this;
}

OptionDefinition& OptionDefinition::TypeName(const std::string& name) {
  option_->type_name(name);
  return *this;
}

OptionDefinition& OptionDefinition::Check(const ValueRule& rule) {
  // CLI11 makes a check non-modifying: what the rule does to the text is dropped, and only its
  // verdict counts.
  option_->check(ValidatorOf(rule));
  return *this;
}

OptionDefinition& OptionDefinition::Transform(const ValueRule& rule) {
  // Here the rule's changes to the text are kept. CLI11 puts transforms ahead of the validators
  // already added, so checks see the changed text.
  option_->transform(ValidatorOf(rule));
  return *this;
}

OptionDefinition& OptionDefinition::MemberOf(const std::vector<std::string>& values) {
  option_->check(CLI::IsMember(values));
  return *this;
}

OptionDefinition& OptionDefinition::Excludes(CLI::Option* other) {
  option_->excludes(other);
  return *this;
}

OptionDefinition& OptionDefinition::Needs(CLI::Option* other) {
  // Works one way only, unlike Excludes: other may still be given alone.
  option_->needs(other);
  return *this;
}

OptionDefinition& OptionDefinition::Repeatable() {
  // Every occurrence is kept, but each takes one value; otherwise a vector option would also
  // swallow the positional words after it.
  option_->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->allow_extra_args(false);
  return *this;
}

CLI::App* AddCommand(CLI::App& parent, const std::string& name, const std::string& description) {
  return parent.add_subcommand(name, description);
}

void RequireCommands(CLI::App& command, std::size_t least, std::size_t most) {
  command.require_subcommand(least, most);
}

void Fallthrough(CLI::App& command) {
  // Subcommands inherit this setting when they are created, so it must be called before they are
  // added, as DefineWatch does. An option of watch may then follow the word upload.
  command.fallthrough();
}

OptionDefinition AddOption(CLI::App& command, const std::string& name, std::string& value,
                           const std::string& text) {
  // The variable is held by reference and must outlive the parsing. It keeps its earlier value
  // when the option is not given, so defaults belong in the variable.
  return OptionDefinition(command.add_option(name, value, text));
}

OptionDefinition AddOption(CLI::App& command, const std::string& name, int& value,
                           const std::string& text) {
  return OptionDefinition(command.add_option(name, value, text));
}

OptionDefinition AddOption(CLI::App& command, const std::string& name, double& value,
                           const std::string& text) {
  return OptionDefinition(command.add_option(name, value, text));
}

OptionDefinition AddOption(CLI::App& command, const std::string& name, std::size_t& value,
                           const std::string& text) {
  return OptionDefinition(command.add_option(name, value, text));
}

OptionDefinition AddOption(CLI::App& command, const std::string& name,
                           std::vector<std::string>& values, const std::string& text) {
  return OptionDefinition(command.add_option(name, values, text));
}

OptionDefinition AddFlag(CLI::App& command, const std::string& name, bool& value,
                         const std::string& text) {
  return OptionDefinition(command.add_flag(name, value, text));
}

OptionDefinition AddFlag(CLI::App& command, const std::string& name, std::string& value,
                         const std::string& text) {
  // A plain flag stores the text "true"; a name written as --name{text} stores that text instead.
  return OptionDefinition(command.add_flag(name, value, text));
}

bool Given(const CLI::Option* option) {
  // Tells an option given with its default value from one left out, which the variable alone
  // cannot show.
  return option->count() > 0;
}

bool Parsed(const CLI::App* command) {
  return command->parsed();
}

std::string NameOf(const CLI::Option* option) {
  return option->get_name();
}

}  // namespace vantro::cli
