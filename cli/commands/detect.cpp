// detect: the window's detection for one device, and the chip check where the bootloader
// answers.
#include <string>

#include "cli/commands/commands.h"
#include "cli/exit_status.h"
#include "core/chip.h"
#include "operations/flash_area.h"
#include "operations/operations.h"

namespace vantro::cli {

CLI::App* DefineDetect(CLI::App& program, CommandLine& /*line*/) {
  return program.add_subcommand("detect", "the window's detection for one device, with the chip");
}

Failure RunDetect(DeviceRun& run) {
  if (auto failed = run.Detect(false))
    return *failed;
  if (run.session().detection.bootloaderFound) {
    // The chip line is the only output of the check here.
    const ChipCheck check = CheckChip(run.session());
    run.NoteChip(check);
    if (check.outcome == ChipCheck::Outcome::Identified) {
      run.sink().Result("-- chip: " + ChipName(check.model));
      run.detected() += ", " + ChipName(check.model);
    } else if (check.outcome == ChipCheck::Outcome::Unrecognised) {
      char id[8];
      std::snprintf(id, sizeof id, "%02X%02X", check.devid2, check.devid1);
      run.sink().Warning(std::string("the device ID 0x") + id +
                         " names none of the PIC18F2455, 2550, 4455 and 4550");
    } else {
      run.sink().Warning("no complete answer to the chip check");
    }
  } else {
    run.sink().Result("-- application firmware");
  }
  return Failure{kDone, run.detected()};
}

}  // namespace vantro::cli
