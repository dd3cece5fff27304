// Shell completion made from the program's own table of commands and options (CLI11's
// definitions), so that it never falls behind them: vantro-cli completion bash.
#pragma once

#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace vantro::cli {

// The shells that completion takes.
inline constexpr const char* kCompletionShells[] = {"bash"};

// A bash script that completes the program's commands (watch's too), their options and the
// values of options that take a choice or a file.
std::string BashCompletion(const CLI::App& program);

}  // namespace vantro::cli
