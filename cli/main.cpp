// vantro-cli: the terminal program. Ctrl+C, SIGTERM and SIGHUP (an SSH session that hangs up)
// ask the running command to stop at its next safe point, and the status tells which signal
// it was (128 + its number; a flashing station, for which they are the normal end, says so
// through its boards). The same request again within a second counts once (timeout and group
// kills deliver it twice); one after that ends the process at once (core/platform_signals.h).
// A closed output pipe does not kill the program: the failed write stops the command the same
// way, and the status says so (141).
#include <atomic>
#include <cstdio>

#include "cli/cli_app.h"
#include "cli/exit_status.h"
#include "core/platform.h"
#include "core/platform_signals.h"

namespace {

std::atomic<bool> gStop{false};
std::atomic<int> gSignal{0};  // the first stopping signal that arrived

}  // namespace

int main(int argc, char** argv) {
  const vantro::StopRequests stopRequests({&gStop, &gSignal, nullptr});
  vantro::KeepRunningWhenAPipeCloses();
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
