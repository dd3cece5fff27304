// erase: the application area of the target, block by block.
#include <string>

#include "cli/commands/commands.h"
#include "cli/exit_status.h"
#include "core/chip.h"
#include "operations/flash_area.h"
#include "operations/operations.h"

namespace vantro::cli {

// Erases the application area of the chosen target, after detection and target selection have both
// succeeded, and turns the result into the command's status.
CLI::App* DefineErase(CLI::App& program, CommandLine& line) {
  CLI::App* erase = AddCommand(program, "erase", "erase the application area");
  AddTargetOption(*erase, line);
  return erase;
}

Failure RunErase(DeviceRun& run) {
  if (auto failure = run.Detect(true))
    return *failure;
  // Has to come before AreaEnd(), whose value depends on the target.
  if (auto failure = run.ChooseTarget())
    return *failure;
  run.FlashBegins();
  const AreaResult result = EraseApplicationArea(run.session(), run.AreaEnd());
  // Tested before complete, so that a requested stop is not reported as a missing reply.
  if (result.interrupted)
    return run.Stopped("");
  if (!result.complete)
    return run.Fail(kFailed, "no complete reply to the erase of the block at " +
                                 HexAddress(*result.failedAddress));
  run.sink().Result("-- erased " + HexAddress(kApplicationAreaStart) + "-" +
                    HexAddress(run.AreaEnd()));
  return Failure{kDone, "erased"};
}

}  // namespace vantro::cli
