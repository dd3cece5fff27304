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
  CLI::Option* writeAll =
      upload->add_flag("--write-all", line.writeAll,
                       "send the writes of every block, also of blocks the file leaves blank, as "
                       "the window does");
  upload
      ->add_flag("--only-used", line.onlyUsed,
                 "erase, write and verify only the 64-byte blocks that the file sets a byte in "
                 "(0xFF included); the rest of the application area is left as it is, holding "
                 "whatever it held before (old firmware too)")
      ->excludes(writeAll);
  AddReadSizeOption(*upload, line);
  return upload;
}

Failure RunUpload(DeviceRun& run) {
  if (auto failure = run.PrepareFile("written"))
    return *failure;
  const CommandRequest& request = run.request();
  const FlashResult result = FlashLoadedImage(
      run.session(), run.target(), FlashOptions{request.writeAll, request.reads, request.onlyUsed});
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
  if (request.onlyUsed) {
    // The rest of the application area was neither erased nor compared.
    const std::string closing =
        "OK: only " + std::to_string(result.usedBlocks) + " blocks written and verified";
    run.sink().Result(closing);
    return Failure{kDone, closing};
  }
  return Failure{kDone, "OK"};
}

}  // namespace vantro::cli
