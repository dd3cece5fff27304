/*
 * Lays out CLI11's help in two columns by overriding its formatter. Options and subcommands both
 * go through Entry, which places the name and hands the text to WrapText; an app's description
 * goes to WrapText directly, with no indent.
 */
#include "cli/help_formatter.h"

#include <sstream>
#include <vector>

namespace vantro::cli {
namespace {

// The left column: two spaces, the name, its value; texts start at this column.
constexpr std::size_t kTextColumn = 30;
constexpr std::size_t kNameIndent = 2;

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string word;
  while (in >> word)
    words.push_back(word);
  return words;
}

}  // namespace

std::string WrapText(const std::string& text, std::size_t indent, std::size_t width,
                     std::size_t startColumn) {
  std::string wrapped;
  std::size_t column = startColumn;
  bool lineEmpty = true;
  for (const std::string& word : Words(text)) {
    // The 1 is the space before the word. At width 80 and column 70, a word of 9 characters ends
    // at 80 and stays, one of 10 goes to the next line. An empty line takes any word, so an
    // overlong one leaves no blank line before it.
    if (!lineEmpty && column + 1 + word.size() > width) {
      wrapped += '\n';
      wrapped.append(indent, ' ');
      column = indent;
      lineEmpty = true;
    }
    if (!lineEmpty) {
      wrapped += ' ';
      ++column;
    }
    wrapped += word;
    column += word.size();
    lineEmpty = false;
  }
  return wrapped;
}

HelpFormatter::HelpFormatter() {
  column_width(kTextColumn);
  label("SUBCOMMAND", "COMMAND");
  label("SUBCOMMANDS", "COMMANDS");
}

std::string HelpFormatter::Entry(const std::string& name, const std::string& text) const {
  std::string entry(kNameIndent, ' ');
  entry += name;
  if (text.empty())
    return entry + "\n";
  // help2man takes a text as the option's when two spaces at least part it from the name.
  if (entry.size() + 2 <= kTextColumn) {
    // A name of up to 26 characters gets here: 2 + 26 + 2 = 30.
    entry.append(kTextColumn - entry.size(), ' ');
    return entry + WrapText(text, kTextColumn, kHelpWidth, kTextColumn) + "\n";
  }
  return entry + "\n" + std::string(kTextColumn, ' ') +
         WrapText(text, kTextColumn, kHelpWidth, kTextColumn) + "\n";
}

std::string HelpFormatter::make_option(const CLI::Option* option, bool isPositional) const {
  return Entry(make_option_name(option, isPositional) +
                   (isPositional ? std::string() : make_option_opts(option)),
               make_option_desc(option));
}

// The value's name alone: CLI11 joins a check's name to it ("TEXT:{bin,hex}", "CHIP:CHIP").
std::string HelpFormatter::make_option_opts(const CLI::Option* option) const {
  std::string name = option->get_type_name();
  // A flag has type size 0: it takes no value, so nothing follows its name.
  if (option->get_type_size() == 0 || name.empty())
    return {};
  // "TEXT:{bin,hex}" becomes "{bin,hex}" and "CHIP:CHIP" becomes "CHIP"; a name whose two halves
  // differ stays whole.
  if (name.starts_with("TEXT:")) {
    name = name.substr(5);
  } else if (const auto colon = name.find(':');
             colon != std::string::npos && name.substr(0, colon) == name.substr(colon + 1)) {
    name = name.substr(0, colon);
  }
  return " " + name;
}

std::string HelpFormatter::make_subcommand(const CLI::App* command) const {
  return Entry(command->get_display_name(true), command->get_description());
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
  const std::string& description = app->get_description();
  return description.empty() ? std::string() : WrapText(description, 0, kHelpWidth) + "\n";
}

}  // namespace vantro::cli
