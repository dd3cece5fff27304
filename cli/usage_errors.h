// The command line's mistakes in words a person can act on. CLI11 says what it could not
// place ("The following arguments were not expected: 4455 --tagret", "A subcommand is
// required"); these functions name the word it stumbled on and the closest known command or
// option, within two edits ("unknown command 'uplaod'; did you mean 'upload'?").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace vantro::cli {

// The number of single-character insertions, deletions, substitutions and swaps of two
// neighbouring characters that turn one word into the other.
std::size_t EditDistance(const std::string& a, const std::string& b);

// The known name closest to the word, if one is within two edits (the first on a tie).
std::optional<std::string> ClosestName(const std::string& word,
                                       const std::vector<std::string>& names);

// "4550" for "4550", "18f4550", "PIC18F4550" (in any case); nothing for anything else.
std::optional<std::string> TargetNumber(const std::string& text);

// Every usage error reads "WHAT. See vantro-cli help COMMAND." (or "See vantro-cli --help."
// before a command): the hint to the help of the command (a command under watch: watch's).
std::string HelpHint(const CLI::App* command);
std::string UsageMessage(const std::string& what, const CLI::App* command);

// The message of a parse error (other than a call for help or the version), in the program's
// words, with its hint to the help.
std::string DescribeUsageError(const CLI::App& app, const CLI::ParseError& error);

}  // namespace vantro::cli
