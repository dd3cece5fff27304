// upload: load the HEX file, erase and write the application area, verify, sign; with
// --reset, the reset and the device found again.
#include <string>

#include "cli/commands/commands.h"
#include "cli/exit_status.h"
#include "core/chip.h"
#include "operations/operations.h"
#include "station/board_log.h"
#include "station/job.h"
#include "station/serial_numbers.h"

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
  AddSerialOptions(*upload, line, true);
  upload
      ->add_option("--expect-sha256", line.expectSha256,
                   "refuse the file (status 4, before any board is written) unless its "
                   "SHA-256 is HEX (64 hex digits)")
      ->type_name("HEX")
      ->check(
          [](const std::string& text) {
            return IsSha256Text(text) ? std::string()
                                      : std::string("takes 64 hex digits (a SHA-256)");
          },
          "");
  return upload;
}

namespace {

// The board's serial number into the image, after the fit check of the file itself.
std::optional<Failure> StampSerialNumber(DeviceRun& run) {
  const CommandRequest& request = run.request();
  if (!request.serial)
    return std::nullopt;
  TPIC& image = run.session().PicImage;
  if (const auto refusal =
          RefuseSerialPlace(image, request.serial->address, run.AreaEnd(), request.serialOverwrite))
    return run.Fail(kFileRefused, *refusal);
  std::uint32_t number = request.serial->start;
  if (request.serials != nullptr) {
    const SerialNumbers::Taken taken = request.serials->Take();
    if (taken.exhausted) {
      run.SetSerialExhausted();
      return run.Fail(kFailed, "no serial number is left after 0xFFFFFFFE; nothing was changed");
    }
    if (!taken.number)
      return run.Fail(kFailed, taken.error + "; nothing was changed");
    number = *taken.number;
  }
  StampSerial(image, request.serial->address, number);
  run.SetSerial(number);
  run.sink().Result("-- serial number " + SerialText(number) + " at " +
                    HexAddress(request.serial->address));
  return std::nullopt;
}

// What the upload wrote that tells this board from another: the first 16-byte row of the area
// that holds a byte other than 0xFF (the fit check has made sure there is one), and the serial
// number.
WrittenMark MarkOfWrite(DeviceRun& run) {
  const TPIC& image = run.session().PicImage;
  WrittenMark mark;
  mark.address = kApplicationAreaStart;
  for (std::uint32_t row = kApplicationAreaStart; row + 16 <= run.AreaEnd() + 1; row += 16) {
    bool blank = true;
    for (std::uint32_t offset = 0; offset < 16; ++offset)
      blank = blank && (image.Flash[row + offset] & 0xFF) == 0xFF;
    if (!blank) {
      mark.address = row;
      break;
    }
  }
  for (std::uint32_t offset = 0; offset < 16; ++offset)
    mark.bytes[offset] = static_cast<std::uint8_t>(image.Flash[mark.address + offset] & 0xFF);
  return mark;
}

}  // namespace

Failure RunUpload(DeviceRun& run) {
  if (auto failure = run.PrepareFile("written"))
    return *failure;
  const CommandRequest& request = run.request();
  if (auto failure = StampSerialNumber(run))
    return *failure;
  const int attempts = 1 + request.retries;
  FlashResult result;
  for (int attempt = 1;; ++attempt) {
    run.SetAttempts(attempt);
    result = FlashLoadedImage(run.session(), run.target(),
                              FlashOptions{request.writeAll, request.reads, request.onlyUsed});
    if (result.interrupted)
      return run.Stopped("the firmware is not signed");
    if (result.signedFirmware)
      break;
    std::string message =
        result.signatureUnconfirmed
            ? "the firmware verified, but the device did not confirm the signature; it may not "
              "be signed"
            : std::to_string(result.verify.errorCount) +
                  " bytes not verified; the firmware is not signed";
    if (attempt >= attempts || run.session().StopRequested())
      return run.Fail(kFailed, message);
    // A transfer failure or differences: the whole upload again, the same serial number.
    run.sink().Warning("attempt " + std::to_string(attempt) + " of " + std::to_string(attempts) +
                       " failed (" + message + "); flashing again from the start");
  }
  // What the board holds now is what matched: the image as stamped.
  run.SetVerified(request.onlyUsed ? UsedBlocksSha256(run.session().PicImage, run.AreaEnd())
                                   : ApplicationAreaSha256(run.session().PicImage, run.AreaEnd()),
                  request.onlyUsed);
  const OutputModes& modes = run.sink().modes();
  // Not per device with --all, where the summary follows.
  if (!request.resetAfter && !modes.quiet && !modes.json && !run.sink().placed())
    run.sink().Remark("hint: vantro-cli reset (or upload --reset) starts the new firmware");
  if (request.resetAfter) {
    WrittenMark mark = MarkOfWrite(run);
    if (request.serial && run.outcomeSerial()) {
      mark.serialAddress = request.serial->address;
      mark.serial = *run.outcomeSerial();
    }
    run.SetWritten(mark);
    ResetDeviceAndFinish(run.session());
    if (auto failure = run.FollowDevice(false))
      run.sink().Warning("warning: " + failure->message);
  }
  if (request.onlyUsed) {
    // The rest of the application area was neither erased nor compared.
    const std::string closing =
        "OK: only " + std::to_string(result.usedBlocks) + " blocks written and verified";
    run.sink().Result(closing);
    run.SetOnlyBlocks(result.usedBlocks);
    return Failure{kDone, closing};
  }
  return Failure{kDone, "OK"};
}

}  // namespace vantro::cli
