#include "station/board_commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/chip.h"
#include "core/durable_file.h"
#include "core/hex_digits.h"
#include "core/platform.h"
#include "operations/flash_area.h"
#include "operations/operations.h"
#include "station/board_log.h"
#include "station/exit_status.h"
#include "station/serial_numbers.h"

namespace vantro {
namespace {

// The board's serial number into the image, after the fit check of the file itself.
std::optional<Failure> StampSerialNumber(BoardRun& run) {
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
  run.reporter().Result("-- serial number " + SerialText(number) + " at " +
                        HexAddress(request.serial->address));
  return std::nullopt;
}

// What the upload wrote that tells this board from another: the first 16-byte row of the area
// that holds a byte other than 0xFF (the fit check has made sure there is one), and the serial
// number.
WrittenMark MarkOfWrite(BoardRun& run) {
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

Failure UploadBoard(BoardRun& run) {
  if (auto failure = run.PrepareFile("written"))
    return *failure;
  const CommandRequest& request = run.request();
  if (auto failure = StampSerialNumber(run))
    return *failure;
  run.FlashBegins();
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
    run.reporter().Warning("attempt " + std::to_string(attempt) + " of " +
                           std::to_string(attempts) + " failed (" + message +
                           "); flashing again from the start");
  }
  // What the board holds now is what matched: the image as stamped.
  run.SetVerified(request.onlyUsed ? UsedBlocksSha256(run.session().PicImage, run.AreaEnd())
                                   : ApplicationAreaSha256(run.session().PicImage, run.AreaEnd()),
                  request.onlyUsed);
  run.reporter().FirmwareSigned(request.resetAfter);
  if (request.resetAfter) {
    WrittenMark mark = MarkOfWrite(run);
    if (request.serial && run.outcomeSerial()) {
      mark.serialAddress = request.serial->address;
      mark.serial = *run.outcomeSerial();
    }
    run.SetWritten(mark);
    ResetDeviceAndFinish(run.session());
    if (auto failure = run.FollowDevice(false))
      run.reporter().Warning("warning: " + failure->message);
  }
  if (request.onlyUsed) {
    // The rest of the application area was neither erased nor compared.
    const std::string closing =
        "OK: only " + std::to_string(result.usedBlocks) + " blocks written and verified";
    run.reporter().Result(closing);
    run.SetOnlyBlocks(result.usedBlocks);
    return Failure{kDone, closing};
  }
  return Failure{kDone, "OK"};
}

Failure VerifyBoard(BoardRun& run) {
  if (auto failure = run.PrepareFile("compared"))
    return *failure;
  run.FlashBegins();
  if (const auto& serial = run.request().serial) {
    // An address beyond the target's area is refused as upload refuses it (the file's own
    // bytes there are what the comparison leaves out, so they are no reason to refuse).
    if (const auto refusal = RefuseSerialPlace(run.session().PicImage, serial->address,
                                               run.AreaEnd(), /*overwrite=*/true))
      return run.Fail(kFileRefused, *refusal);
    // The board's own number is no difference: its 4 bytes go into the image as the chip holds
    // them.
    std::vector<std::uint8_t> bytes;
    const AreaResult read =
        ReadFlashRange(run.session(), serial->address, serial->address + kSerialBytes - 1, bytes);
    if (read.interrupted)
      return run.Stopped("");
    if (!read.complete || bytes.size() != kSerialBytes)
      return run.Fail(kFailed, "no complete reply to the read of the serial number at " +
                                   HexAddress(serial->address));
    // Erased flash is no number: a board that was never given one fails.
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0xFF; }))
      return run.Fail(kFailed, "no serial number at " + HexAddress(serial->address) +
                                   ": the 4 bytes are erased");
    const std::uint32_t number =
        SerialFromBytes(std::span<const std::uint8_t, kSerialBytes>(bytes.data(), kSerialBytes));
    StampSerial(run.session().PicImage, serial->address, number);
    run.SetSerial(number);
    run.reporter().Result("-- serial number " + SerialText(number) + " at " +
                          HexAddress(serial->address));
  }
  run.reporter().AppendLogLine("");
  run.reporter().AppendLogLine("check for correctnes");
  const VerifyReport report =
      VerifyLoadedImage(run.session(), run.AreaEnd(), VerifyOptions{run.request().reads});
  if (report.interrupted)
    return run.Stopped("");
  const std::string area = HexAddress(kApplicationAreaStart) + "-" + HexAddress(run.AreaEnd());
  if (report.errorCount == 0) {
    run.reporter().Result("-- " + area + ": no byte differs");
    return Failure{kDone, "no byte differs"};
  }
  std::string first;
  for (const std::uint32_t address : report.firstDifferences)
    first.append(" ").append(HexAddress(address));
  const std::string message = std::to_string(report.errorCount) + " bytes differ, first at" + first;
  run.reporter().Result("-- " + area + ": " + message);
  run.reporter().DifferencesFound(message);
  return Failure{kFailed, message};
}

std::string FileForPlace(const std::string& file, const std::string& place) {
  std::filesystem::path path = platform::PathOf(file);
  const std::string extension = platform::NameOf(path.extension());
  path.replace_filename(platform::PathOf(platform::NameOf(path.stem()) + "-" + place + extension));
  return platform::NameOf(path);
}

std::string NumberedFile(const std::string& file, const std::string& place, std::size_t n) {
  return FileForPlace(file, place + "-" + std::to_string(n));
}

// read -: the file on standard output, whose reader may have gone.
Failure WriteToStandardOutput(BoardRun& run, const std::string& text, const FlashRange& range,
                              std::size_t count) {
  std::FILE* stream = run.request().standardOutput;
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0) {
    const int error = errno;
    if (error == EPIPE)
      return run.Fail(kOutputClosed, "standard output was closed; the read is not complete there");
    return run.Fail(kFailed, std::string("cannot write standard output: ") + std::strerror(error));
  }
  run.reporter().Result("-- read " + HexAddress(range.first) + "-" + HexAddress(range.last) + " (" +
                        std::to_string(count) + " bytes) to standard output");
  return Failure{kDone, "read " + std::to_string(count) + " bytes"};
}

Failure ReadBoard(BoardRun& run) {
  const CommandRequest& request = run.request();
  const auto nameAt = [&](std::size_t index) {
    return NumberedFile(request.file, run.place(), *request.numberedFrom + index);
  };
  // The file is begun before the first packet: an output that cannot be written is known
  // before the device spends seconds on the read.
  durable::PendingFile output;
  const std::string begun = request.numberedFrom ? nameAt(0) : request.file;
  if (request.standardOutput == nullptr) {
    if (auto error = output.Begin(begun))
      return run.Fail(kFailed, "cannot write " + begun + ": " + *error);
  }
  if (auto failure = run.Detect(true))
    return *failure;
  if (auto failure = run.ChooseTarget())
    return *failure;
  const FlashRange range =
      run.request().range.value_or(FlashRange{kApplicationAreaStart, run.AreaEnd()});
  if (range.last > run.AreaEnd())
    return run.Fail(kUsage, "--range " + HexAddress(range.first) + "-" + HexAddress(range.last) +
                                " ends beyond the flash of the target, which ends at " +
                                HexAddress(run.AreaEnd()));
  run.FlashBegins();
  std::vector<std::uint8_t> bytes;
  const AreaResult result =
      ReadFlashRange(run.session(), range.first, range.last, bytes, run.request().reads);
  if (result.interrupted)
    return run.Stopped("no file written");
  if (!result.complete) {
    return run.Fail(kFailed, "no complete reply to the read at " +
                                 HexAddress(*result.failedAddress) + "; no file written");
  }
  // A binary is the bytes themselves; a HEX file their records.
  const std::string text = run.request().binary ? std::string(bytes.begin(), bytes.end())
                                                : FlashBytesAsHex(range.first, bytes);
  if (request.standardOutput != nullptr)
    return WriteToStandardOutput(run, text, range, bytes.size());
  std::string written = request.file;
  // A station's file never goes over another's: the next N where the name is taken.
  const auto error =
      request.numberedFrom ? output.CreateNew(text, nameAt, written) : output.Replace(text);
  if (error)
    return run.Fail(kFailed, "cannot write " + begun + ": " + *error);
  run.SetWrittenFile(written);
  run.reporter().Result("-- read " + HexAddress(range.first) + "-" + HexAddress(range.last) + " (" +
                        std::to_string(bytes.size()) + " bytes) into " + written);
  return Failure{kDone, "read " + std::to_string(bytes.size()) + " bytes"};
}

Failure RunBoardCommand(BoardRun& run) {
  switch (run.request().kind) {
    case CommandKind::Upload:
      return UploadBoard(run);
    case CommandKind::Verify:
      return VerifyBoard(run);
    case CommandKind::Read:
      return ReadBoard(run);
    default:
      return run.Fail(kUsage, "a station runs upload, verify or read on its boards");
  }
}

}  // namespace vantro
