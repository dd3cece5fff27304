// The help of vantro-cli as a terminal and help2man read it: every line within 80 columns, an
// option's text beside its name (or under it, indented, when the name is long) and wrapped at
// word boundaries, and no "Needs:" or "Excludes:" after the names: the texts say it in words.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>

namespace vantro::cli {

inline constexpr std::size_t kHelpWidth = 80;

// The text wrapped at spaces into lines of at most `width` columns, its first line going on
// from startColumn, every further line starting with `indent` spaces. A word longer than a
// line stands alone on its line.
std::string WrapText(const std::string& text, std::size_t indent, std::size_t width,
                     std::size_t startColumn = 0);

class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter();
  std::string make_option(const CLI::Option* option, bool isPositional) const override;
  std::string make_option_opts(const CLI::Option* option) const override;
  std::string make_subcommand(const CLI::App* command) const override;
  std::string make_description(const CLI::App* app) const override;

 private:
  // A name in the left column and its text wrapped beside it.
  std::string Entry(const std::string& name, const std::string& text) const;
};

}  // namespace vantro::cli
