// activate: the hand-over from application firmware to the bootloader, and the bootloader
// found again at the place.
#include <string>

#include "cli/commands/commands.h"
#include "cli/exit_status.h"
#include "core/chip.h"
#include "operations/operations.h"

namespace vantro::cli {

CLI::App* DefineActivate(CLI::App& program, CommandLine& line) {
  CLI::App* activate = AddCommand(
      program, "activate", "hand over from application firmware to the bootloader and wait for it");
  AddWaitOption(*activate, line);
  return activate;
}

Failure RunActivate(DeviceRun& run) {
  if (auto failure = run.Detect(false))
    return *failure;
  if (run.session().detection.bootloaderFound)
    return Failure{kDone, "the bootloader answers already"};
  HandOverToBootloader(run.session());
  if (auto failure = run.FollowDevice(true))
    return *failure;
  return Failure{kDone, run.detected()};
}

}  // namespace vantro::cli
