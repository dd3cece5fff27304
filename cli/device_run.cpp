#include "cli/device_run.h"

#include <cstdio>

#include "cli/commands/commands.h"
#include "cli/exit_status.h"
#include "core/chip.h"
#include "core/hex_digits.h"
#include "core/runtime_failure.h"
#include "operations/device_places.h"
#include "operations/flash_area.h"
#include "operations/operations.h"

namespace vantro::cli {

DeviceRun::DeviceRun(Backend& backend, UsbLibrary& library, const std::string& place,
                     const CommandRequest& request, OutputSink& sink, const std::atomic<bool>* stop)
    : backend_(backend),
      library_(library),
      place_(place),
      request_(request),
      sink_(sink),
      reporter_(
          sink, [this](std::chrono::milliseconds duration) { backend_.Wait(place_, duration); },
          stop),
      session_(std::make_unique<Session>(library, reporter_)),
      target_(kTargetPic18F4550) {}

Failure DeviceRun::Fail(int status, const std::string& message) {
  // Without a place: the station's load, before any board.
  if (place_.empty())
    sink_.Error(message);
  else
    sink_.DeviceError(place_, message);
  return Failure{status, message};
}

Failure DeviceRun::Stopped(const std::string& what) {
  return Fail(kInterrupted, sink_.Stopped(what));
}

std::uint32_t DeviceRun::AreaEnd() const {
  return ApplicationAreaEnd(target_);
}

void DeviceRun::NoteChip(const ChipCheck& check) {
  if (check.outcome == ChipCheck::Outcome::NoAnswer)
    return;
  facts_.deviceId = static_cast<std::uint16_t>(check.devid2 << 8 | check.devid1);
  if (check.outcome == ChipCheck::Outcome::Identified)
    facts_.chip = ChipName(check.model);
}

std::optional<Failure> DeviceRun::UseInstance() {
  if (!UseDeviceAt(*session_, place_))
    return Fail(kNoDevice, "no device at this place");
  return std::nullopt;
}

// Loads the file as the window's upload does, with the same log lines; every way in which
// the reader refuses it is the file's fault. The target is not known yet: the fit is checked
// once it is (CheckFit).
std::optional<Failure> DeviceRun::LoadHexFile() {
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
    sink_.Warning(kEepromWarning);
  return std::nullopt;
}

Failure DeviceRun::FileFault(const std::string& located) {
  sink_.Notice(located);
  return Failure{kFileRefused, located};
}

std::optional<Failure> DeviceRun::LoadBinary() {
  const LoadResult load = request_.firmware
                              ? LoadNamedBinaryBytes(*session_, request_.file,
                                                     request_.firmware->bytes(), request_.address)
                              : LoadNamedBinaryFile(*session_, request_.file, request_.address);
  if (!load.loaded)
    return Fail(kFileRefused, load.refusal.value_or(request_.file + " could not be read"));
  sink_.Result("-- binary file " + load.fileName + ": " + std::to_string(load.byteCount) +
               " bytes" +
               (load.byteCount > 0 ? " at " + HexAddress(request_.address) + "-" +
                                         HexAddress(request_.address + load.byteCount - 1)
                                   : std::string()));
  return std::nullopt;
}

// The window's detection, and what the terminal makes of it.
std::optional<Failure> DeviceRun::Detect(bool bootloaderNeeded) {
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
  if (!found.deviceFound)
    return Fail(kNoDevice, "no device attached");
  if (found.answer == DeviceAnswer::Application) {
    detected_ = "application firmware";
    if (!bootloaderNeeded)
      return std::nullopt;
    if (request_.activateFirst) {
      // The hand-over, as activate does it, and the bootloader found again at the place.
      sink_.Result("-- application firmware: handing over to the bootloader");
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
std::optional<Failure> DeviceRun::ChooseTarget() {
  const ChipCheck check = CheckChip(*session_);
  NoteChip(check);
  if (check.outcome == ChipCheck::Outcome::Identified) {
    sink_.Result("-- chip: " + ChipName(check.model));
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
    sink_.Notice("warning: the chip did not answer the chip check; taking the " +
                 TargetName(target) + " area (" + HexAddress(kApplicationAreaStart) + " to " +
                 HexAddress(ApplicationAreaEnd(target)) +
                 ") from the bootloader version; give --target to choose");
  } else if (check.outcome == ChipCheck::Outcome::NoAnswer) {
    sink_.Warning("no complete answer to the chip check; the target follows --target");
  } else {
    char id[8];
    std::snprintf(id, sizeof id, "%02X%02X", check.devid2, check.devid1);
    sink_.Warning(std::string("the device ID 0x") + id +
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
std::optional<Failure> DeviceRun::CheckFit(const char* outcome) {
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
    sink_.Warning("warning: the file holds no data for the application area (" +
                  HexAddress(kApplicationAreaStart) + " to " + HexAddress(AreaEnd()) +
                  "); the area is compared with erased flash");
  }
  if (fit.bytesBelowArea != 0 && uploading) {
    sink_.Warning("warning: the file sets " + std::to_string(fit.bytesBelowArea) + " bytes below " +
                  HexAddress(kApplicationAreaStart) +
                  " (the bootloader's area); they are not written");
  }
  return std::nullopt;
}

std::optional<Failure> DeviceRun::PrepareFile(const char* outcome) {
  if (auto failure = LoadHexFile())
    return failure;
  if (auto failure = Detect(true))
    return failure;
  if (auto failure = ChooseTarget())
    return failure;
  return CheckFit(outcome);
}

// After a reset or a hand-over: waits until a device answers again at the same place (the
// bootloader, when it is needed), and runs detection there.
std::optional<Failure> DeviceRun::FollowDevice(bool bootloaderNeeded) {
  const FollowResult followed =
      vantro::FollowDevice(*session_, place_, bootloaderNeeded, request_.wait);
  if (followed.interrupted)
    return Failure{kInterrupted, sink_.Stopped("")};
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

// The phases of a command with the bytes an exchange carries in each: an upload erases a
// 64-byte block and writes it in four packets of 16 bytes, then reads it back 16 at a time.
std::vector<PlannedPhase> PlanOf(CommandKind kind) {
  switch (kind) {
    case CommandKind::Upload:
      return {{"erasing and writing", 64.0 / 5}, {"verifying", 16}};
    case CommandKind::Verify:
      return {{"verifying", 16}};
    case CommandKind::Read:
      return {{"reading", 16}};
    case CommandKind::Erase:
      return {{"erasing", 64}};
    default:
      return {};
  }
}

CommandOutcome DeviceRun::Run() {
  const std::optional<DeviceDuration> startTime = backend_.DeviceTime(place_);
  reporter_.Announce(PlanOf(request_.kind));
  Failure end{kDone, ""};
  if (auto failure = UseInstance()) {
    end = *failure;
  } else {
    end = RunCommand(request_.kind, *this);
  }
  library_.EndOperation();
  CommandOutcome outcome{end.status, end.message, skipped_, std::nullopt};
  outcome.serial = serial_;
  outcome.serialExhausted = serialExhausted_;
  outcome.attempts = attempts_;
  outcome.writtenFile = writtenFile_;
  outcome.onlyBlocks = onlyBlocks_;
  outcome.written = written_;
  outcome.verifiedSha256 = verifiedSha256_;
  outcome.usedBlocksOnly = usedBlocksOnly_;
  outcome.facts = facts_;
  outcome.facts.serialAsked = request_.serial.has_value();
  outcome.facts.serial = serial_;
  const std::optional<DeviceDuration> endTime = backend_.DeviceTime(place_);
  if (startTime && endTime)
    outcome.deviceTime = *endTime - *startTime;
  return outcome;
}

Failure RunCommand(CommandKind kind, DeviceRun& run) {
  for (const DeviceCommand& command : kDeviceCommands) {
    if (command.kind == kind)
      return command.run(run);
  }
  return RunDetect(run);
}

CommandOutcome RunDeviceCommand(Backend& backend, UsbLibrary& library, const std::string& place,
                                const CommandRequest& request, OutputSink& sink,
                                const std::atomic<bool>* stop) {
  DeviceRun run(backend, library, place, request, sink, stop);
  return run.Run();
}

}  // namespace vantro::cli
