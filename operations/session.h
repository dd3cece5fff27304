// The program-wide state of one run: the device link (packet buffers, pipes), what the latest
// detection found, the reader's state and the memory image, and the reporter that the
// operations report through. Created zeroed at start and alive until exit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "image/hex_reader.h"
#include "image/memory_image.h"
#include "operations/reporter.h"
#include "transport/pipe_transport.h"
#include "transport/usb_library.h"

namespace vantro {

// What answered at the latest detection.
enum class DeviceAnswer {
  NoDevice,     // no device attached
  Refused,      // a device is attached, but it could not be opened (see `refused`)
  NoAnswer,     // a device is attached, but no complete, recognised version reply came
  Bootloader,   // the bootloader answered, with its version
  Application,  // application firmware answered
};

// What a version exchange found out about the device.
struct VersionReply {
  DeviceAnswer answer = DeviceAnswer::NoAnswer;
  std::uint8_t version = 0;                 // the bootloader's, when it answered
  OpenFailure refused = OpenFailure::None;  // why the device could not be opened
  LinkFailure failure;                      // what failed in the exchange
};

// One version exchange on the link: only a reply that arrived whole says what runs on the
// device; after a skipped, failed or short exchange the buffer still holds (part of) an earlier
// answer.
VersionReply AskVersion(PipeTransport& link);

struct DetectionResult : VersionReply {
  DetectionResult() { answer = DeviceAnswer::NoDevice; }  // until a detection finds one

  bool deviceFound = false;      // DeviceFound: at least one device attached
  bool bootloaderFound = false;  // BootloaderFound: the bootloader answered
  std::int32_t deviceCount = 0;
  // Version 5 of the bootloader runs on the smaller chips: the item of the target selection
  // that the version names, where it names one.
  std::optional<int> versionTarget;
};

class Session : private LinkObserver {
 public:
  // The operations' waits go through the reporter (which knows the device's clock).
  Session(UsbLibrary& library, Reporter& reporter);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  UsbLibrary& library;
  Reporter& reporter;
  PipeTransport link;         // the packet buffers and the pipes
  DetectionResult detection;  // DeviceFound and BootloaderFound among what it found
  HexFileState hexFile;       // HexFileName, FileLoaded and the reader's marks
  TPIC PicImage{};            // all cells 0 until the first load
  // The length of the terminal's read-back reads, once a probe has decided it for this device.
  std::optional<std::uint8_t> readLength;

  bool StopRequested() { return reporter.StopRequested(); }

  // A new detection: refused opens are reported once more.
  void ForgetReportedRefusals();

  // The first failure on the link since the latest call of StartWatching; none if none.
  void StartWatching() { firstFailure_ = {}; }
  const LinkFailure& firstFailure() const { return firstFailure_; }

 private:
  void LinkFailed(const LinkFailure& failure) override;
  void LinkDiagnostic(const std::string& text) override;

  // A denied or busy open, or a device without the driver, is reported once per detection.
  bool permissionReported_ = false;
  bool busyReported_ = false;
  bool noDriverReported_ = false;
  LinkFailure firstFailure_;
};

// What the user is told when the device cannot be opened.
inline constexpr const char* kNoPermissionLogLine = "no permission to open the USB device";
inline constexpr const char* kNoPermissionNotice =
    "No permission to open the USB device 04D8:FF0B. Install the udev rule (see the README) and "
    "plug the device in again.";
inline constexpr const char* kDeviceBusyLogLine = "the USB device is in use by another program";
inline constexpr const char* kDeviceBusyNotice =
    "The USB device 04D8:FF0B is in use by another program. Close that program and try again.";
// On Windows, libusb opens only a device bound to the WinUSB driver.
inline constexpr const char* kNoDriverLogLine = "the USB device has no WinUSB driver";
inline constexpr const char* kNoDriverNotice =
    "The USB device 04D8:FF0B is not bound to the WinUSB driver. Bind it with Zadig (WinUSB) or "
    "install the driver that comes with Vantro, then plug the device in again. This replaces the "
    "driver that another program may use for this device.";

}  // namespace vantro
