// upload: load the HEX file, erase and write the application area, verify, sign; with
// --reset, the reset and the device found again.
#include <string>

#include "cli/commands/commands.h"
#include "cli/exit_status.h"
#include "core/chip.h"
#include "operations/operations.h"

namespace vantro::cli {

CLI::App* DefineUpload(CLI::App& program, CommandLine& line) {
  CLI::App* upload = program.add_subcommand(
      "upload", "load the HEX file, erase and write the application area, verify, sign");
  upload->add_option("FILE", line.file, "the Intel HEX file, or a raw binary")->required();
  AddTargetOption(*upload, line);
  AddFormatOption(*upload, line);
  AddAddressOption(*upload, line);
  upload->add_flag("--reset", line.reset, "send ResetDevice after a clean verify");
  upload->add_flag("--write-all", line.writeAll,
                   "send the writes of every block, also of blocks the file leaves blank, as "
                   "the window does");
  return upload;
}

Failure RunUpload(DeviceRun& run) {
  if (auto failure = run.PrepareFile("written"))
    return *failure;
  const FlashResult result =
      FlashLoadedImage(run.session(), run.target(), FlashOptions{run.request().writeAll});
  if (result.interrupted)
    return run.Fail(kInterrupted, "interrupted; the firmware is not signed");
  if (result.signatureUnconfirmed) {
    return run.Fail(
        kFailed,
        "the firmware verified, but the device did not confirm the signature; it may not "
        "be signed");
  }
  if (!result.signedFirmware) {
    std::string message = std::to_string(result.verify.errorCount) +
                          " bytes not verified; the firmware is not signed";
    return run.Fail(kFailed, message);
  }
  const OutputModes& modes = run.sink().modes();
  // Not per device with --all, where the summary follows.
  if (!run.request().resetAfter && !modes.quiet && !modes.json && !run.sink().placed())
    run.sink().Remark("hint: vantro-cli reset (or upload --reset) starts the new firmware");
  if (run.request().resetAfter) {
    ResetDeviceAndFinish(run.session());
    if (auto failure = run.FollowDevice(false))
      run.sink().Warning("warning: " + failure->message);
  }
  return Failure{kDone, "OK"};
}

}  // namespace vantro::cli
