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
#include "cli/terminal_window.h"
#include "cli/whole_file.h"
#include "core/null_window.h"
#include "core/runtime_failure.h"
#include "image/binary_image.h"
#include "image/hex_reader.h"
#include "image/hex_writer.h"
#include "operations/flash_area.h"
#include "operations/operations.h"
#include "operations/session.h"
#include "transport/command_packets.h"

namespace vantro::cli {
namespace {

constexpr std::chrono::milliseconds kPollInterval{100};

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
        window_(sink),
        session_(std::make_unique<Session>(library, window_)) {
    session_->stopRequest = stop;
    session_->sleep = [this](std::chrono::milliseconds duration) {
      backend_.Wait(place_, duration);
    };
  }

  CommandOutcome Run();

 private:
  Failure Fail(int status, const std::string& message) {
    sink_.DeviceError(place_, message);
    return Failure{status, message};
  }
  bool Stopped() const { return session_->StopRequested(); }
  // Where and why the file was refused, as compilers report a line: "FILE:LINE:COL: cause",
  // at the start of the line so that editors can jump to it.
  Failure FileFault(const HexFault& fault) {
    const std::string message = DescribeHexFault(request_.file, fault);
    sink_.Notice(message);
    return Failure{kFileRefused, message};
  }

  std::optional<Failure> UseInstance();
  std::optional<Failure> LoadHexFile();
  std::optional<Failure> LoadBinary();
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

  std::uint32_t AreaEnd() const { return ApplicationAreaEnd(window_.target); }

  Backend& backend_;
  UsbLibrary& library_;
  std::string place_;
  const CommandRequest& request_;
  OutputSink& sink_;
  TerminalWindow window_;
  std::unique_ptr<Session> session_;  // on the heap: it holds the half-megabyte chip image
  std::string detected_;              // what detection found, for the message
  bool skipped_ = false;              // application firmware, left alone on request
};

std::optional<Failure> DeviceRun::UseInstance() {
  const std::optional<std::uint32_t> instance = InstanceAt(library_, place_);
  if (!instance)
    return Fail(kNoDevice, "no device at this place");
  session_->link.instance = *instance;
  return std::nullopt;
}

// Loads the file as the window's upload does, with the same log lines; every way in which
// the reader refuses it is the file's fault.
std::optional<Failure> DeviceRun::LoadHexFile() {
  if (request_.binary)
    return LoadBinary();
  HexFileState& hexFile = session_->hexFile;
  hexFile.HexFileName = request_.file;
  // The target is not known yet: the fit is checked once it is (CheckFit).
  hexFile.fitLimit = std::nullopt;
  const std::string name = FileNamePart(request_.file);
  window_.AppendLogLine("");
  window_.AppendLogLine("HEX-file-name : " + name);
  try {
    LoadFile(hexFile, session_->PicImage, window_);
  } catch (const RuntimeFailure& failure) {
    if (const HexFault* fault = FaultOf(failure))
      return FileFault(*fault);
    return Fail(kFileRefused, request_.file + " is no valid Intel HEX file: " + failure.what());
  }
  if (!hexFile.FileLoaded) {
    if (hexFile.fault)
      return FileFault(*hexFile.fault);
    return Fail(kFileRefused, request_.file + " was refused by the HEX reader");
  }
  if (hexFile.HighestEepromAddress >= 0 || hexFile.ConfigDataFound)
    sink_.Warning(kEepromWarning);
  return std::nullopt;
}

// A raw binary instead: its bytes from the address on, the rest of the image erased, as the
// image of a HEX file that holds only those bytes.
std::optional<Failure> DeviceRun::LoadBinary() {
  HexFileState& hexFile = session_->hexFile;
  hexFile.HexFileName = request_.file;
  const BinaryLoad load = LoadBinaryFile(request_.file, request_.address, session_->PicImage);
  if (load.error) {
    hexFile.FileLoaded = false;
    return Fail(kFileRefused, *load.error);
  }
  hexFile.FileLoaded = true;
  hexFile.fault.reset();
  hexFile.HighestFlashAddress =
      load.size > 0 ? static_cast<std::int32_t>(request_.address + load.size - 1) : 0;
  hexFile.HighestEepromAddress = -1;
  hexFile.ConfigDataFound = false;
  sink_.Result("-- binary file " + FileNamePart(request_.file) + ": " + std::to_string(load.size) +
               " bytes" +
               (load.size > 0
                    ? " at " + Hex(request_.address) + "-" + Hex(request_.address + load.size - 1)
                    : std::string()));
  return std::nullopt;
}

// The window's detection, and what the terminal makes of it.
std::optional<Failure> DeviceRun::Detect(bool bootloaderNeeded) {
  CheckForUsbKolvat(*session_);
  PipeTransport& link = session_->link;
  if (link.BootloaderFound) {
    detected_ = "bootloader v" + std::to_string(link.ReceiveBuffer[reply::kVersionNumber]);
    return std::nullopt;
  }
  // The transport has shown its notice (with the udev hint) on standard error already.
  if (link.lastOpenError() == ERROR_ACCESS_DENIED)
    return Fail(kCannotOpen, "no permission to open the device");
  if (link.lastOpenError() == ERROR_BUSY)
    return Fail(kCannotOpen, "the device is in use by another program");
  if (!link.DeviceFound)
    return Fail(kNoDevice, "no device attached");
  if (window_.applicationAnswered) {
    detected_ = "application firmware";
    if (!bootloaderNeeded)
      return std::nullopt;
    if (request_.skipApplication) {
      skipped_ = true;
      return Failure{kDone, "skipped, application firmware"};
    }
    return Fail(kNoDevice, "runs application firmware, not the bootloader (see activate)");
  }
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
    window_.target = chipTarget;
    return std::nullopt;
  }
  if (check.outcome == ChipCheck::Outcome::NoAnswer && !request_.target) {
    // The version rule may take the smaller area on a larger chip, leaving the rest of the old
    // firmware in place: this must reach the user whatever the output mode.
    const int target = window_.target;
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
    window_.target = *request_.target;
  return std::nullopt;
}

// The file against the area of the target now chosen: data beyond its end refuses the file
// (with the reader's fit line); a file without data for the area refuses an upload, while a
// verification goes on (a blank check is legitimate).
std::optional<Failure> DeviceRun::CheckFit(const char* outcome) {
  const bool uploading = request_.kind == CommandKind::Upload;
  FitCheck fit = CheckImageFits(session_->PicImage, window_.target, outcome);
  const std::string hexFile = "The HEX file";
  if (request_.binary && fit.message.rfind(hexFile, 0) == 0)
    fit.message.replace(0, hexFile.size(), "The binary file");
  if (fit.refusal == FitRefusal::DataBeyondEnd) {
    window_.AppendLogLine(std::string("## ") + kCodeDoesNotFitLine);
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
  const auto waited = request_.wait;
  for (std::chrono::milliseconds spent{0};; spent += kPollInterval) {
    if (Stopped())
      return Failure{kInterrupted, "interrupted"};
    if (const std::optional<std::uint32_t> instance = InstanceAt(library_, place_)) {
      const ProbeAnswer answer = ProbeDevice(library_, *instance);
      if (answer.bootloader || (!bootloaderNeeded && answer.text != "no answer")) {
        session_->link.instance = *instance;
        CheckForUsbKolvat(*session_);
        detected_ = answer.text;
        return std::nullopt;
      }
    }
    if (spent >= waited)
      break;
    backend_.Wait(place_, kPollInterval);
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", std::chrono::duration<double>(waited).count());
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
  const FlashResult result = FlashLoadedImage(*session_, FlashOptions{request_.writeAll});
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
  window_.AppendLogLine("");
  window_.AppendLogLine("check for correctnes");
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

Failure DeviceRun::ReadToFile() {
  // The file is made before the first packet: an output that cannot be written is known
  // before the device spends seconds on the read.
  WholeFile output;
  std::string error;
  if (!output.Create(request_.file, error))
    return Fail(kFailed, "cannot write " + request_.file + ": " + error);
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
  std::string text;
  if (request_.binary) {
    const std::vector<std::uint8_t> binary = BinaryOfRange(*image, range.first, range.last);
    text.assign(binary.begin(), binary.end());
  } else {
    text = WriteHexImage(*image, "\n");
  }
  if (!output.Commit(text, error))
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
  if (session_->link.BootloaderFound)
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
          if (session_->link.BootloaderFound) {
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

std::optional<std::uint32_t> InstanceAt(UsbLibrary& library, const std::string& place) {
  const std::vector<std::string> places = library.DevicePlaces(DeviceIdString.data());
  for (std::size_t index = 0; index < places.size(); ++index) {
    if (places[index] == place)
      return static_cast<std::uint32_t>(index);
  }
  return std::nullopt;
}

ProbeAnswer ProbeDevice(UsbLibrary& library, std::uint32_t instance) {
  NullWindow window;
  PipeTransport link(library, window);
  link.instance = instance;
  link.DeviceFound = true;
  ProbeAnswer answer{"no answer", false, ERROR_SUCCESS};
  if (SendReadVersion(link) == kExchangeComplete) {
    const VersionAnswer version = ReadVersionAnswer(link.ReceiveBuffer);
    if (version.kind == FirmwareKind::Bootloader) {
      answer.text = "bootloader v" + std::to_string(version.version);
      answer.bootloader = true;
    } else if (version.kind == FirmwareKind::Application) {
      answer.text = "application firmware";
    }
  }
  answer.openError = link.lastOpenError();
  return answer;
}

CommandOutcome RunDeviceCommand(Backend& backend, UsbLibrary& library, const std::string& place,
                                const CommandRequest& request, OutputSink& sink,
                                const std::atomic<bool>* stop) {
  DeviceRun run(backend, library, place, request, sink, stop);
  return run.Run();
}

}  // namespace vantro::cli
