#include "station/board_run.h"

#include <cstdio>

#include "core/chip.h"
#include "core/hex_digits.h"
#include "core/runtime_failure.h"
#include "operations/device_places.h"
#include "operations/flash_area.h"
#include "operations/operations.h"
#include "station/exit_status.h"

namespace vantro {

BoardRun::BoardRun(UsbLibrary& library, std::string place, const CommandRequest& request,
                   BoardReporter& reporter)
    : library_(library),
      place_(std::move(place)),
      request_(request),
      reporter_(reporter),
      session_(std::make_unique<Session>(library, reporter)),
      target_(kTargetPic18F4550) {}

Failure BoardRun::Fail(int status, const std::string& message) {
  reporter_.Error(message);
  return Failure{status, message};
}

Failure BoardRun::Stopped(const std::string& what) {
  return Fail(kInterrupted, reporter_.Stopped(what));
}

std::uint32_t BoardRun::AreaEnd() const {
  return ApplicationAreaEnd(target_);
}

void BoardRun::NoteChip(const ChipCheck& check) {
  if (check.outcome == ChipCheck::Outcome::NoAnswer)
    return;
  facts_.deviceId = static_cast<std::uint16_t>(check.devid2 << 8 | check.devid1);
  if (check.outcome == ChipCheck::Outcome::Identified)
    facts_.chip = ChipName(check.model);
}

// Loads the file as the window's upload does, with the same log lines; every way in which
// the reader refuses it is the file's fault. The target is not known yet: the fit is checked
// once it is (CheckFit).
std::optional<Failure> BoardRun::LoadHexFile() {
  if (request_.loaded) {
    session_->PicImage = request_.loaded->image;
    session_->hexFile = request_.loaded->hexFile;
    return std::nullopt;
  }
  if (request_.binary)
    return LoadBinary();
  LoadResult loaded;
  try {
    loaded = request_.firmware
                 ? LoadNamedHexBytes(*session_, request_.file,
                                     std::span<const std::uint8_t>(request_.firmware->bytes()))
                 : LoadNamedHexFile(*session_, request_.file);
  } catch (const RuntimeFailure& failure) {
    if (const std::optional<std::string> located = LocatedLoadFailure(request_.file, failure))
      return FileFault(*located);
    return Fail(kFileRefused, request_.file + " is no valid Intel HEX file: " + failure.what());
  }
  if (!loaded.loaded) {
    if (loaded.refusal)
      return FileFault(*loaded.refusal);
    return Fail(kFileRefused, request_.file + " was refused by the HEX reader");
  }
  if (loaded.eepromOrConfigData)
    reporter_.Warning(kEepromWarning);
  return std::nullopt;
}

Failure BoardRun::FileFault(const std::string& located) {
  reporter_.ShowNotice(located);
  return Failure{kFileRefused, located};
}

std::optional<Failure> BoardRun::LoadBinary() {
  const LoadResult load = request_.firmware
                              ? LoadNamedBinaryBytes(*session_, request_.file,
                                                     request_.firmware->bytes(), request_.address)
                              : LoadNamedBinaryFile(*session_, request_.file, request_.address);
  if (!load.loaded)
    return Fail(kFileRefused, load.refusal.value_or(request_.file + " could not be read"));
  reporter_.Result("-- binary file " + load.fileName + ": " + std::to_string(load.byteCount) +
                   " bytes" +
                   (load.byteCount > 0 ? " at " + HexAddress(request_.address) + "-" +
                                             HexAddress(request_.address + load.byteCount - 1)
                                       : std::string()));
  return std::nullopt;
}

// The window's detection, and what the terminal makes of it.
std::optional<Failure> BoardRun::Detect(bool bootloaderNeeded) {
  const DetectionResult& found = CheckForUsbKolvat(*session_);
  // The window's rule: version 5 selects the small chip, any other leaves the selection.
  if (found.versionTarget)
    target_ = *found.versionTarget;
  if (found.bootloaderFound) {
    facts_.bootloaderVersion = found.version;
    detected_ = AnswerText(found);
    return std::nullopt;
  }
  // The session has shown its notice (with the udev hint) on standard error already.
  if (found.refused == OpenFailure::AccessDenied)
    return Fail(kCannotOpen, "no permission to open the device");
  if (found.refused == OpenFailure::Busy)
    return Fail(kCannotOpen, "the device is in use by another program");
  if (found.refused == OpenFailure::NoDriver)
    return Fail(kCannotOpen, "the device has no WinUSB driver");
  if (!found.deviceFound)
    return Fail(kNoDevice, "no device attached");
  if (found.answer == DeviceAnswer::Application) {
    detected_ = "application firmware";
    if (!bootloaderNeeded)
      return std::nullopt;
    if (request_.activateFirst) {
      // The hand-over, as activate does it, and the bootloader found again at the place.
      reporter_.Result("-- application firmware: handing over to the bootloader");
      HandOverToBootloader(*session_);
      if (auto failure = FollowDevice(true))
        return failure;
      if (session_->detection.versionTarget)
        target_ = *session_->detection.versionTarget;
      if (session_->detection.bootloaderFound)
        facts_.bootloaderVersion = session_->detection.version;
      return std::nullopt;
    }
    if (request_.skipApplication) {
      skipped_ = true;
      return Failure{kDone, "skipped, application firmware"};
    }
    return Fail(kNoDevice, "runs application firmware, not the bootloader (see activate)");
  }
  if (found.failure)
    return Fail(kNoDevice, "the device does not answer: " + DescribeFailure(found.failure));
  return Fail(kNoDevice, "the device does not answer");
}

// The target: --target, else the chip's own, else the window's rule for the version; a chip
// that names its flash size refuses a --target of the other.
std::optional<Failure> BoardRun::ChooseTarget() {
  const ChipCheck check = CheckChip(*session_);
  NoteChip(check);
  if (check.outcome == ChipCheck::Outcome::Identified) {
    reporter_.Result("-- chip: " + ChipName(check.model));
    const int chipTarget = TargetOfChip(check.model);
    if (request_.target && *request_.target != chipTarget) {
      return Fail(kFailed, "the target " + std::string(TargetInfoOf(*request_.target).text) +
                               " does not fit the " + ChipName(check.model) +
                               "; nothing was changed");
    }
    target_ = chipTarget;
    return std::nullopt;
  }
  if (check.outcome == ChipCheck::Outcome::NoAnswer && !request_.target) {
    // The version rule may take the smaller area on a larger chip, leaving the rest of the old
    // firmware in place: this must reach the user whatever the output mode.
    const int target = target_;
    reporter_.ShowNotice("warning: the chip did not answer the chip check; taking the " +
                         TargetName(target) + " area (" + HexAddress(kApplicationAreaStart) +
                         " to " + HexAddress(ApplicationAreaEnd(target)) +
                         ") from the bootloader version; give --target to choose");
  } else if (check.outcome == ChipCheck::Outcome::NoAnswer) {
    reporter_.Warning("no complete answer to the chip check; the target follows --target");
  } else {
    char id[8];
    std::snprintf(id, sizeof id, "%02X%02X", check.devid2, check.devid1);
    reporter_.Warning(std::string("the device ID 0x") + id +
                      " names none of the PIC18F2455, 2550, 4455 and 4550; the target follows " +
                      (request_.target ? "--target" : "the bootloader version"));
  }
  // Detection has selected the small chip for version 5 and left the large one otherwise.
  if (request_.target)
    target_ = *request_.target;
  return std::nullopt;
}

// The file against the area of the target now chosen: data beyond its end refuses the file
// (with the reader's fit line); a file without data for the area refuses an upload, while a
// verification goes on (a blank check is legitimate).
std::optional<Failure> BoardRun::CheckFit(const char* outcome) {
  const bool uploading = request_.kind == CommandKind::Upload;
  FitCheck fit = CheckLoadedImageFits(*session_, target_, outcome);
  const std::string hexFile = "The HEX file";
  if (request_.binary && fit.message.rfind(hexFile, 0) == 0)
    fit.message.replace(0, hexFile.size(), "The binary file");
  if (fit.refusal == FitRefusal::DataBeyondEnd) {
    return Fail(kFileRefused, fit.message);
  }
  if (fit.refusal == FitRefusal::NoApplicationData && uploading)
    return Fail(kFileRefused, fit.message);
  if (fit.refusal == FitRefusal::NoApplicationData) {
    reporter_.Warning("warning: the file holds no data for the application area (" +
                      HexAddress(kApplicationAreaStart) + " to " + HexAddress(AreaEnd()) +
                      "); the area is compared with erased flash");
  }
  if (fit.bytesBelowArea != 0 && uploading) {
    reporter_.Warning("warning: the file sets " + std::to_string(fit.bytesBelowArea) +
                      " bytes below " + HexAddress(kApplicationAreaStart) +
                      " (the bootloader's area); they are not written");
  }
  return std::nullopt;
}

std::optional<Failure> BoardRun::PrepareFile(const char* outcome) {
  if (auto failure = LoadHexFile())
    return failure;
  if (auto failure = Detect(true))
    return failure;
  if (auto failure = ChooseTarget())
    return failure;
  return CheckFit(outcome);
}

std::optional<Failure> BoardRun::FollowDevice(bool bootloaderNeeded) {
  const FollowResult followed =
      vantro::FollowDevice(*session_, place_, bootloaderNeeded, request_.wait);
  if (followed.interrupted)
    return Failure{kInterrupted, reporter_.Stopped("")};
  if (followed.found) {
    detected_ = followed.answer;
    return std::nullopt;
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s",
                std::chrono::duration<double>(request_.wait).count());
  return Fail(kFailed, std::string(bootloaderNeeded ? "no bootloader" : "no device") +
                           " answered at this place within " + seconds);
}

CommandOutcome BoardRun::Outcome(const Failure& end) const {
  CommandOutcome outcome{end.status, end.message, skipped_, std::nullopt};
  outcome.serial = serial_;
  outcome.serialExhausted = serialExhausted_;
  outcome.attempts = attempts_;
  outcome.writtenFile = writtenFile_;
  outcome.onlyBlocks = onlyBlocks_;
  outcome.written = written_;
  outcome.verifiedSha256 = verifiedSha256_;
  outcome.usedBlocksOnly = usedBlocksOnly_;
  outcome.flashSent = flashFrom_ && session_->link.packetsSent() > *flashFrom_;
  outcome.facts = facts_;
  outcome.facts.serialAsked = request_.serial.has_value();
  outcome.facts.serial = serial_;
  return outcome;
}

CommandOutcome RunOnBoard(BoardRun& run, const std::function<Failure(BoardRun&)>& work,
                          const BoardTime& boardTime) {
  const std::optional<DeviceDuration> startTime = boardTime ? boardTime() : std::nullopt;
  const Failure end = work(run);
  run.library().EndOperation();
  CommandOutcome outcome = run.Outcome(end);
  const std::optional<DeviceDuration> endTime = boardTime ? boardTime() : std::nullopt;
  if (startTime && endTime)
    outcome.deviceTime = *endTime - *startTime;
  return outcome;
}

}  // namespace vantro
