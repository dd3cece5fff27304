// The few pieces of JSON that vantro-cli writes: strings with their escapes, and one object per
// device on one line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/output_sink.h"
#include "core/device_clock.h"
#include "core/json_text.h"
#include "station/board_run.h"

namespace vantro::cli {

// Strings as every program of the project writes them (core/json_text.h).
using ::vantro::JsonString;

// The object of one device: place (null before a device was chosen), command, status, result
// ("ok", "failed", or with --all "skipped"; by default by the status), message, warnings (an
// array of the warnings' texts), seconds and device_seconds; for a device command then chip,
// device_id ("0x1247"), bootloader_version and, with --serial, serial.
std::string JsonObject(const std::optional<std::string>& place, const std::string& command,
                       int status, const std::string& message, double seconds,
                       const std::optional<DeviceDuration>& deviceTime,
                       const std::optional<std::string>& result = std::nullopt,
                       const std::vector<std::string>& warnings = {},
                       const std::optional<DeviceFacts>& device = std::nullopt);

// An error before a device was chosen: on standard error, and as an object with JSON; the
// status.
int EarlyFailure(OutputSink& sink, const std::string& command, int status,
                 const std::string& message);

}  // namespace vantro::cli
