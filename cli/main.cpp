// vantro-cli: the terminal program. Ctrl+C, SIGTERM and SIGHUP (an SSH session that hangs up)
// ask the running command to stop at its next safe point, and the status tells which signal
// it was (128 + its number; a flashing station, for which they are the normal end, says so
// through its boards); a second one of the same kind ends the process at once. A closed
// output pipe does not kill the program: the failed write stops the command the same way.
#include <atomic>
#include <cstdio>

#include "cli/cli_app.h"
#include "cli/exit_status.h"
#include "core/platform.h"

namespace {

std::atomic<bool> gStop{false};
std::atomic<int> gSignal{0};  // the first stopping signal that arrived

void OnStopSignal(int number) {
  int none = 0;
  gSignal.compare_exchange_strong(none, number);
  gStop = true;
}

}  // namespace

int main(int argc, char** argv) {
  vantro::platform::InstallStopHandlers(OnStopSignal);
  vantro::platform::PrepareStandardStreams();

  vantro::cli::CliEnvironment environment;
  environment.errIsTerminal = vantro::platform::IsTerminal(fileno(stderr));
  environment.stop = &gStop;
  environment.signal = &gSignal;
  const int status = vantro::cli::RunCli(argc, argv, environment);
  // However the command ended, the signal has the last word on the status; a station ends
  // with its own, which counts a board stopped by the signal.
  const int number = gSignal.load();
  return number != 0 && !environment.signalEndsNormally ? 128 + number : status;
}
