// The window programs' only command line: --help and --version, answered on standard output
// before anything of the window exists, so that they work without a display too. Any other
// argument is left to the window framework, and the window opens as usual.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace vantro {

struct ProgramDescription {
  std::string name;     // "vantro"
  std::string summary;  // what the window does, for --help
};

// The exit code when an argument was --help or --version (its answer written to out), or
// nothing when the window is to open.
std::optional<int> AnswerCommandLine(int argc, const char* const* argv,
                                     const ProgramDescription& program, std::FILE* out);

}  // namespace vantro
