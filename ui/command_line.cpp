/*
 * Scans all the arguments first, then writes at most one answer and returns 0, or returns nothing
 * without writing when neither option was given.
 */
#include "ui/command_line.h"

#include <string_view>

#include "core/version.h"

namespace vantro {
namespace {

void Put(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

std::optional<int> AnswerCommandLine(int argc, const char* const* argv,
                                     const ProgramDescription& program, std::FILE* out) {
  bool help = false;
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // The whole argument must match, so "-h" or "--help=x" counts as any other argument.
    help = help || argument == "--help";
    version = version || argument == "--version";
  }
  // Help is tested before version, so "--version --help" prints just the usage text, whichever
  // order they come in.
  if (help) {
    Put(out, "Usage: " + program.name + " [--help | --version]\n" + program.summary +
                 "\n\n"
                 "The window takes no other command line and reads no settings; vantro-cli\n"
                 "does the same work from a terminal.\n\n"
                 "  --help     show this text and exit\n"
                 "  --version  show the version and exit\n");
    return 0;
  }
  if (version) {
    Put(out, program.name + " " + std::string(kVersion) + "\n");
    return 0;
  }
  return std::nullopt;
}

}  // namespace vantro
