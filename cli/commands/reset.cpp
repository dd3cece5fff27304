// reset: ResetDevice, then the device found again at its place.
#include <string>

#include "cli/commands/commands.h"
#include "cli/exit_status.h"
#include "core/chip.h"
#include "operations/operations.h"

namespace vantro::cli {

CLI::App* DefineReset(CLI::App& program, CommandLine& line) {
  CLI::App* reset = program.add_subcommand("reset", "send ResetDevice, then find the device again");
  AddWaitOption(*reset, line);
  return reset;
}

// Detect(false) is content with application firmware too, so a device can be reset whichever of
// the two answers.
Failure RunReset(DeviceRun& run) {
  if (auto failure = run.Detect(false))
    return *failure;
  ResetDeviceAndFinish(run.session());
  // The reset has been sent by now, so a device that does not come back gives a warning and kDone;
  // only an interruption keeps its own status.
  if (auto failure = run.FollowDevice(false)) {
    if (failure->status == kInterrupted)
      return *failure;
    run.sink().Warning("warning: " + failure->message);
    return Failure{kDone, "reset; " + failure->message};
  }
  run.sink().Result("-- " + run.place() + ": " + run.detected());
  return Failure{kDone, "reset; " + run.detected()};
}

}  // namespace vantro::cli
