// The object of one board (or of a command before a device was chosen), one line of JSON: what
// vantro-cli --json writes per device and what every record of the board log starts with, for
// any front end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/device_clock.h"
#include "station/board_run.h"

namespace vantro {

// place (null before a device was chosen), command, status, result ("ok", "failed", or
// "skipped"; by default by the status), message, warnings (an array of the warnings' texts),
// seconds and device_seconds; for a device command then chip, device_id ("0x1247"),
// bootloader_version and, with --serial, serial.
std::string BoardObject(const std::optional<std::string>& place, const std::string& command,
                        int status, const std::string& message, double seconds,
                        const std::optional<DeviceDuration>& deviceTime,
                        const std::optional<std::string>& result = std::nullopt,
                        const std::vector<std::string>& warnings = {},
                        const std::optional<DeviceFacts>& device = std::nullopt);

}  // namespace vantro
