// completion SHELL: the script that completes the program's commands and options in the shell,
// made from the definitions themselves (cli/completion.h).
#include <string>

#include "cli/commands/commands.h"
#include "cli/completion.h"

namespace vantro::cli {

CLI::App* DefineCompletion(CLI::App& program, CommandLine& line) {
  CLI::App* completion = AddCommand(
      program, "completion", "the shell's completion of the commands and options: completion bash");
  AddOption(*completion, "SHELL", line.completionShell, "the shell: bash")
      .Required()
      .MemberOf({std::string(kCompletionShells[0])});
  return completion;
}

}  // namespace vantro::cli
