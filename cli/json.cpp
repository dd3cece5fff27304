/*
 * Passes a command's outcome on to the station's BoardObject, so that a failure before a device
 * was chosen is written in the same form as a device's own.
 */
#include "cli/json.h"

#include <cstdio>

#include "station/board_object.h"

namespace vantro::cli {

std::string JsonObject(const std::optional<std::string>& place, const std::string& command,
                       int status, const std::string& message, double seconds,
                       const std::optional<DeviceDuration>& deviceTime,
                       const std::optional<std::string>& result,
                       const std::vector<std::string>& warnings,
                       const std::optional<DeviceFacts>& device) {
  return BoardObject(place, command, status, message, seconds, deviceTime, result, warnings,
                     device);
}

int EarlyFailure(OutputSink& sink, const std::string& command, int status,
                 const std::string& message) {
  sink.Error(message);
  // The warnings gathered so far go along; the sink itself drops the object when JSON was not
  // asked for.
  sink.Json(JsonObject(std::nullopt, command, status, message, 0.0, std::nullopt, std::nullopt,
                       sink.warnings()));
  return status;
}

}  // namespace vantro::cli
