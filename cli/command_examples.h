// The examples that each command's help (and so the manual page) ends with.
#pragma once

#include <string>

namespace vantro::cli {

// "Examples:" and one command line per line, each with what it does; empty for a command
// without examples.
std::string CommandExamples(const std::string& command);

}  // namespace vantro::cli
