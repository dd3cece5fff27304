// The few pieces of JSON that vantro-cli writes: strings with their escapes, and one object per
// device on one line.
#pragma once

#include <optional>
#include <string>

#include "cli/output_sink.h"
#include "core/device_clock.h"

namespace vantro::cli {

std::string JsonString(const std::string& text);

// The object of one device: place (null before a device was chosen), command, status, with
// --all the result ("ok", "failed" or "skipped"), message, seconds and device_seconds.
std::string JsonObject(const std::optional<std::string>& place, const std::string& command,
                       int status, const std::string& message, double seconds,
                       const std::optional<DeviceDuration>& deviceTime,
                       const std::optional<std::string>& result = std::nullopt);

// An error before a device was chosen: on standard error, and as an object with JSON; the
// status.
int EarlyFailure(OutputSink& sink, const std::string& command, int status,
                 const std::string& message);

}  // namespace vantro::cli
