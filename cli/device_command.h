// The work of one command on one device: everything between the choice of the device and the
// exit status. It takes the device by its place and writes through one output sink, so that
// the same function can run for several devices side by side, each with a sink of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/backend.h"
#include "cli/output_sink.h"
#include "operations/session.h"

namespace vantro::cli {

enum class CommandKind { Detect, Upload, Verify, Read, Erase, Reset, Activate };

struct FlashRange {
  std::uint32_t first;
  std::uint32_t last;
};

struct CommandRequest {
  CommandKind kind = CommandKind::Detect;
  std::string file;                      // upload and verify: the HEX file; read: the file made
  std::optional<int> target;             // --target, as an item of the target selection
  bool writeAll = false;                 // upload --write-all
  bool resetAfter = false;               // upload --reset
  std::optional<FlashRange> range;       // read --range
  std::chrono::milliseconds wait{5000};  // activate and reset: how long to wait for the device
  // A command that needs the bootloader leaves a device that runs application firmware alone,
  // without an error (the run over every device).
  bool skipApplication = false;
};

struct CommandOutcome {
  int status = 0;
  std::string message;   // one line: what came of it
  bool skipped = false;  // application firmware answered, and the request skips it
  std::optional<DeviceDuration> deviceTime;
};

// Runs the command on the device at the place, through the library (the backend's, or one of
// the session's own). stop, when set, asks the command to stop at its next safe point. The
// library's operation ends (EndOperation) before this returns.
CommandOutcome RunDeviceCommand(Backend& backend, UsbLibrary& library, const std::string& place,
                                const CommandRequest& request, OutputSink& sink,
                                const std::atomic<bool>* stop);

// The text that asks the user to install the udev rule: the session's own notice, for paths
// that talk to the device without a session (list).
inline constexpr const char* kPermissionHint = kNoPermissionNotice;

inline constexpr const char* kEepromWarning =
    "warning: the bootloader writes neither EEPROM nor configuration data; the file's EEPROM and "
    "configuration data are not written";

}  // namespace vantro::cli
