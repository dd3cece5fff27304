#include "cli/device_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "cli/exit_status.h"
#include "cli/terminal_reporter.h"
#include "core/runtime_failure.h"
#include "image/hex_reader.h"
#include "image/hex_writer.h"
#include "operations/device_places.h"
#include "operations/flash_area.h"
#include "operations/operations.h"
#include "operations/session.h"

namespace vantro::cli {
namespace {

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

// Ends with a status and a message; an error message also goes to standard error.
struct Failure {
  int status;
  std::string message;
};

// One command on one device: its session, its window on the sink, and the steps that the
// commands share.
class DeviceRun {
 public:
  DeviceRun(Backend& backend, UsbLibrary& library, const std::string& place,
            const CommandRequest& request, OutputSink& sink, const std::atomic<bool>* stop)
      : backend_(backend),
        library_(library),
        place_(place),
        request_(request),
        sink_(sink),
        reporter_(
            sink, [this](std::chrono::milliseconds duration) { backend_.Wait(place_, duration); },
            stop),
        session_(std::make_unique<Session>(library, reporter_)) {}

  CommandOutcome Run();

 private:
  Failure Fail(int status, const std::string& message) {
    sink_.DeviceError(place_, message);
    return Failure{status, message};
  }
  bool Stopped() const { return session_->StopRequested(); }

  std::optional<Failure> UseInstance();
  std::optional<Failure> LoadHexFile();
  std::optional<Failure> Detect(bool bootloaderNeeded);
  std::optional<Failure> ChooseTarget();
  std::optional<Failure> CheckFit(const char* outcome);
  std::optional<Failure> FollowDevice(bool bootloaderNeeded);

  Failure Upload();
  Failure VerifyFile();
  Failure ReadToFile();
  Failure Erase();
  Failure Reset();
  Failure Activate();

  std::uint32_t AreaEnd() const { return ApplicationAreaEnd(target_); }

  Backend& backend_;
  UsbLibrary& library_;
  std::string place_;
  const CommandRequest& request_;
  OutputSink& sink_;
  TerminalReporter reporter_;
  std::unique_ptr<Session> session_;  // on the heap: it holds the half-megabyte chip image
  int target_ = kTargetPic18F4550;    // the target selection's item in force
  std::string detected_;              // what detection found, for the message
  bool skipped_ = false;              // application firmware, left alone on request
};

std::optional<Failure> DeviceRun::UseInstance() {
  if (!UseDeviceAt(*session_, place_))
    return Fail(kNoDevice, "no device at this place");
  return std::nullopt;
}

// Loads the file as the window's upload does, with the same log lines; every way in which
// the reader refuses it is the file's fault.
std::optional<Failure> DeviceRun::LoadHexFile() {
  HexFileState& hexFile = session_->hexFile;
  hexFile.HexFileName = request_.file;
  // The target is not known yet: the fit is checked once it is (CheckFit).
  hexFile.fitLimit = std::nullopt;
  const std::string name = FileNamePart(request_.file);
  reporter_.AppendLogLine("");
  reporter_.AppendLogLine("HEX-file-name : " + name);
  try {
    LoadFile(hexFile, session_->PicImage, reporter_);
  } catch (const RuntimeFailure& failure) {
    return Fail(kFileRefused, request_.file + " is no valid Intel HEX file: " + failure.what());
  }
  if (!hexFile.FileLoaded)
    return Fail(kFileRefused, request_.file + " was refused by the HEX reader");
  if (hexFile.HighestEepromAddress >= 0 || hexFile.ConfigDataFound)
    sink_.Warning(kEepromWarning);
  return std::nullopt;
}

// The window's detection, and what the terminal makes of it.
std::optional<Failure> DeviceRun::Detect(bool bootloaderNeeded) {
  const DetectionResult& found = CheckForUsbKolvat(*session_);
  // The window's rule: version 5 selects the small chip, any other leaves the selection.
  if (found.versionTarget)
    target_ = *found.versionTarget;
  if (found.bootloaderFound) {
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
                 TargetName(target) + " area (" + Hex(kApplicationAreaStart) + " to " +
                 Hex(ApplicationAreaEnd(target)) +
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
  const FitCheck fit = CheckImageFits(session_->PicImage, target_, outcome);
  if (fit.refusal == FitRefusal::DataBeyondEnd) {
    reporter_.AppendLogLine(std::string("## ") + kCodeDoesNotFitLine);
    return Fail(kFileRefused, fit.message);
  }
  if (fit.refusal == FitRefusal::NoApplicationData && uploading)
    return Fail(kFileRefused, fit.message);
  if (fit.refusal == FitRefusal::NoApplicationData) {
    sink_.Warning("warning: the file holds no data for the application area (" +
                  Hex(kApplicationAreaStart) + " to " + Hex(AreaEnd()) +
                  "); the area is compared with erased flash");
  }
  if (fit.bytesBelowArea != 0 && uploading) {
    sink_.Warning("warning: the file sets " + std::to_string(fit.bytesBelowArea) + " bytes below " +
                  Hex(kApplicationAreaStart) + " (the bootloader's area); they are not written");
  }
  return std::nullopt;
}

// After a reset or a hand-over: waits until a device answers again at the same place (the
// bootloader, when it is needed), and runs detection there.
std::optional<Failure> DeviceRun::FollowDevice(bool bootloaderNeeded) {
  const FollowResult followed =
      vantro::FollowDevice(*session_, place_, bootloaderNeeded, request_.wait);
  if (followed.interrupted)
    return Failure{kInterrupted, "interrupted"};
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

Failure DeviceRun::Upload() {
  if (auto failure = LoadHexFile())
    return *failure;
  if (auto failure = Detect(true))
    return *failure;
  if (auto failure = ChooseTarget())
    return *failure;
  if (auto failure = CheckFit("written"))
    return *failure;
  const FlashResult result = FlashLoadedImage(*session_, target_, FlashOptions{request_.writeAll});
  if (result.interrupted)
    return Fail(kInterrupted, "interrupted; the firmware is not signed");
  if (result.signatureUnconfirmed) {
    return Fail(kFailed,
                "the firmware verified, but the device did not confirm the signature; it may not "
                "be signed");
  }
  if (!result.signedFirmware) {
    std::string message = std::to_string(result.verify.errorCount) +
                          " bytes not verified; the firmware is not signed";
    return Fail(kFailed, message);
  }
  if (request_.resetAfter) {
    ResetDeviceAndFinish(*session_);
    if (auto failure = FollowDevice(false))
      sink_.Warning("warning: " + failure->message);
  }
  return Failure{kDone, "OK"};
}

Failure DeviceRun::VerifyFile() {
  if (auto failure = LoadHexFile())
    return *failure;
  if (auto failure = Detect(true))
    return *failure;
  if (auto failure = ChooseTarget())
    return *failure;
  if (auto failure = CheckFit("compared"))
    return *failure;
  reporter_.AppendLogLine("");
  reporter_.AppendLogLine("check for correctnes");
  const VerifyReport report = VerifyLoadedImage(*session_, AreaEnd());
  if (report.interrupted)
    return Fail(kInterrupted, "interrupted");
  const std::string area = Hex(kApplicationAreaStart) + "-" + Hex(AreaEnd());
  if (report.errorCount == 0) {
    sink_.Result("-- " + area + ": no byte differs");
    return Failure{kDone, "no byte differs"};
  }
  std::string first;
  for (const std::uint32_t address : report.firstDifferences)
    first.append(" ").append(Hex(address));
  const std::string message = std::to_string(report.errorCount) + " bytes differ, first at" + first;
  sink_.Result("-- " + area + ": " + message);
  return Failure{kFailed, message};
}

// Writes the text into the file through a temporary file in the same folder, so that the file
// appears whole or not at all.
bool WriteFileWhole(const std::string& path, const std::string& text, std::string& error) {
  const std::filesystem::path target(path);
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string hidden = ".";
  hidden.append(target.filename().string()).append(".XXXXXX");
  std::string temporary = (folder / hidden).string();
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  fchmod(fd, 0644);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  const bool ok = written == text.size() && fsync(fd) == 0;
  if (!ok)
    error = std::strerror(errno);
  if (close(fd) != 0 && ok)
    error = std::strerror(errno);
  if (ok && std::rename(temporary.c_str(), path.c_str()) == 0)
    return true;
  if (ok)
    error = std::strerror(errno);
  unlink(temporary.c_str());
  return false;
}

Failure DeviceRun::ReadToFile() {
  if (auto failure = Detect(true))
    return *failure;
  if (auto failure = ChooseTarget())
    return *failure;
  const FlashRange range = request_.range.value_or(FlashRange{kApplicationAreaStart, AreaEnd()});
  if (range.last > AreaEnd())
    return Fail(kUsage, "the range ends beyond the flash of the target (" + Hex(AreaEnd()) + ")");
  std::vector<std::uint8_t> bytes;
  const AreaResult result = ReadFlashRange(*session_, range.first, range.last, bytes);
  if (result.interrupted)
    return Fail(kInterrupted, "interrupted; no file written");
  if (!result.complete) {
    return Fail(kFailed, "no complete reply to the read at " + Hex(*result.failedAddress) +
                             "; no file written");
  }
  auto image = std::make_unique<TPIC>();
  EraseTPIC(*image);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    StoreByte(*image, range.first + static_cast<std::uint32_t>(i), bytes[i]);
  std::string error;
  if (!WriteFileWhole(request_.file, WriteHexImage(*image, "\n"), error))
    return Fail(kFailed, "cannot write " + request_.file + ": " + error);
  sink_.Result("-- read " + Hex(range.first) + "-" + Hex(range.last) + " (" +
               std::to_string(bytes.size()) + " bytes) into " + request_.file);
  return Failure{kDone, "read " + std::to_string(bytes.size()) + " bytes"};
}

Failure DeviceRun::Erase() {
  if (auto failure = Detect(true))
    return *failure;
  if (auto failure = ChooseTarget())
    return *failure;
  const AreaResult result = EraseApplicationArea(*session_, AreaEnd());
  if (result.interrupted)
    return Fail(kInterrupted, "interrupted");
  if (!result.complete)
    return Fail(kFailed,
                "no complete reply to the erase of the block at " + Hex(*result.failedAddress));
  sink_.Result("-- erased " + Hex(kApplicationAreaStart) + "-" + Hex(AreaEnd()));
  return Failure{kDone, "erased"};
}

Failure DeviceRun::Reset() {
  if (auto failure = Detect(false))
    return *failure;
  ResetDeviceAndFinish(*session_);
  if (auto failure = FollowDevice(false)) {
    if (failure->status == kInterrupted)
      return *failure;
    sink_.Warning("warning: " + failure->message);
    return Failure{kDone, "reset; " + failure->message};
  }
  sink_.Result("-- " + place_ + ": " + detected_);
  return Failure{kDone, "reset; " + detected_};
}

Failure DeviceRun::Activate() {
  if (auto failure = Detect(false))
    return *failure;
  if (session_->detection.bootloaderFound)
    return Failure{kDone, "the bootloader answers already"};
  HandOverToBootloader(*session_);
  if (auto failure = FollowDevice(true))
    return *failure;
  return Failure{kDone, detected_};
}

CommandOutcome DeviceRun::Run() {
  const std::optional<DeviceDuration> startTime = backend_.DeviceTime(place_);
  Failure end{kDone, ""};
  if (auto failure = UseInstance()) {
    end = *failure;
  } else {
    switch (request_.kind) {
      case CommandKind::Detect:
        if (auto failed = Detect(false)) {
          end = *failed;
        } else {
          if (session_->detection.bootloaderFound) {
            // The chip line is the only output of the check here.
            const ChipCheck check = CheckChip(*session_);
            if (check.outcome == ChipCheck::Outcome::Identified) {
              sink_.Result("-- chip: " + ChipName(check.model));
              detected_ += ", " + ChipName(check.model);
            } else if (check.outcome == ChipCheck::Outcome::Unrecognised) {
              char id[8];
              std::snprintf(id, sizeof id, "%02X%02X", check.devid2, check.devid1);
              sink_.Warning(std::string("the device ID 0x") + id +
                            " names none of the PIC18F2455, 2550, 4455 and 4550");
            } else {
              sink_.Warning("no complete answer to the chip check");
            }
          } else {
            sink_.Result("-- application firmware");
          }
          end = Failure{kDone, detected_};
        }
        break;
      case CommandKind::Upload:
        end = Upload();
        break;
      case CommandKind::Verify:
        end = VerifyFile();
        break;
      case CommandKind::Read:
        end = ReadToFile();
        break;
      case CommandKind::Erase:
        end = Erase();
        break;
      case CommandKind::Reset:
        end = Reset();
        break;
      case CommandKind::Activate:
        end = Activate();
        break;
    }
  }
  library_.EndOperation();
  CommandOutcome outcome{end.status, end.message, skipped_, std::nullopt};
  const std::optional<DeviceDuration> endTime = backend_.DeviceTime(place_);
  if (startTime && endTime)
    outcome.deviceTime = *endTime - *startTime;
  return outcome;
}

}  // namespace

CommandOutcome RunDeviceCommand(Backend& backend, UsbLibrary& library, const std::string& place,
                                const CommandRequest& request, OutputSink& sink,
                                const std::atomic<bool>* stop) {
  DeviceRun run(backend, library, place, request, sink, stop);
  return run.Run();
}

}  // namespace vantro::cli
