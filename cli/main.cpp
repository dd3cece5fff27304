// vantro-cli: the terminal program. Ctrl+C asks the running command to stop at its next safe
// point; a second Ctrl+C ends the process at once.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "cli/cli_app.h"
#include "cli/exit_status.h"

namespace {

std::atomic<bool> gInterrupted{false};

void OnInterrupt(int) {
  gInterrupted = true;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);

  vantro::cli::CliEnvironment environment;
  environment.errIsTerminal = isatty(fileno(stderr)) == 1;
  environment.stop = &gInterrupted;
  const int status = vantro::cli::RunCli(argc, argv, environment);
  // However the command ended, Ctrl+C has the last word on the status.
  return gInterrupted ? vantro::cli::kInterrupted : status;
}
