// reset: ResetDevice, then the device found again at its place.
#include <chrono>
#include <cstdio>
#include <string>

#include "cli/commands/commands.h"
#include "cli/exit_status.h"
#include "core/chip.h"
#include "operations/device_places.h"
#include "operations/operations.h"

namespace vantro::cli {

CLI::App* DefineReset(CLI::App& program, CommandLine& line) {
  CLI::App* reset = AddCommand(program, "reset", "send ResetDevice, then find the device again");
  AddWaitOption(*reset, line);
  return reset;
}

Failure RunReset(DeviceRun& run) {
  if (auto failure = run.Detect(false))
    return *failure;
  ResetDeviceAndFinish(run.session());
  const std::chrono::milliseconds wait = run.request().wait;
  // --wait 0: the device is not waited for, and nothing is said of its return.
  if (wait.count() == 0) {
    run.sink().Result("-- " + run.place() + ": reset; not waiting for the device (--wait 0)");
    return Failure{kDone, "reset; not waiting for the device"};
  }
  const FollowResult followed = FollowDevice(run.session(), run.place(), false, wait);
  if (followed.interrupted)
    return run.Fail(kInterrupted, "interrupted");
  if (!followed.found) {
    // The reset was sent: the device's absence is a warning, said once.
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", std::chrono::duration<double>(wait).count());
    const std::string message = std::string("no device answered at this place within ") + seconds;
    run.sink().Warning("warning: " + message);
    return Failure{kDone, "reset; " + message};
  }
  run.detected() = followed.answer;
  run.sink().Result("-- " + run.place() + ": " + run.detected());
  return Failure{kDone, "reset; " + run.detected()};
}

}  // namespace vantro::cli
