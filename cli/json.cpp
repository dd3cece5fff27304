#include "cli/json.h"

#include <cstdio>

namespace vantro::cli {

std::string JsonObject(const std::optional<std::string>& place, const std::string& command,
                       int status, const std::string& message, double seconds,
                       const std::optional<DeviceDuration>& deviceTime,
                       const std::optional<std::string>& result,
                       const std::vector<std::string>& warnings,
                       const std::optional<DeviceFacts>& device) {
  char number[32];
  std::string object = "{\"place\":" + (place ? JsonString(*place) : std::string("null"));
  object += ",\"command\":" + JsonString(command);
  object += ",\"status\":" + std::to_string(status);
  object += ",\"result\":" + JsonString(result.value_or(status == 0 ? "ok" : "failed"));
  object += ",\"message\":" + JsonString(message);
  object += ",\"warnings\":[";
  for (std::size_t i = 0; i < warnings.size(); ++i)
    object += (i == 0 ? "" : ",") + JsonString(warnings[i]);
  object += "]";
  std::snprintf(number, sizeof number, "%.6f", seconds);
  object += ",\"seconds\":" + std::string(number);
  if (deviceTime) {
    std::snprintf(number, sizeof number, "%.6f",
                  std::chrono::duration<double>(*deviceTime).count());
    object += ",\"device_seconds\":" + std::string(number);
  }
  if (device) {
    object += ",\"chip\":" + (device->chip ? JsonString(*device->chip) : std::string("null"));
    if (device->deviceId) {
      std::snprintf(number, sizeof number, "0x%04X", static_cast<unsigned>(*device->deviceId));
      object += ",\"device_id\":" + JsonString(number);
    } else {
      object += ",\"device_id\":null";
    }
    object += ",\"bootloader_version\":" + (device->bootloaderVersion
                                                ? std::to_string(*device->bootloaderVersion)
                                                : std::string("null"));
    if (device->serialAsked) {
      object +=
          ",\"serial\":" + (device->serial ? std::to_string(*device->serial) : std::string("null"));
    }
  }
  return object + "}";
}

int EarlyFailure(OutputSink& sink, const std::string& command, int status,
                 const std::string& message) {
  sink.Error(message);
  sink.Json(JsonObject(std::nullopt, command, status, message, 0.0, std::nullopt, std::nullopt,
                       sink.warnings()));
  return status;
}

}  // namespace vantro::cli
