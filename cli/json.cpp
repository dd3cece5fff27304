#include "cli/json.h"

#include <cstdio>

namespace vantro::cli {

std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          quoted += escape;
        } else {
          quoted += c;  // UTF-8 passes as it is
        }
    }
  }
  return quoted + "\"";
}

std::string JsonObject(const std::optional<std::string>& place, const std::string& command,
                       int status, const std::string& message, double seconds,
                       const std::optional<DeviceDuration>& deviceTime,
                       const std::optional<std::string>& result) {
  char number[32];
  std::string object = "{\"place\":" + (place ? JsonString(*place) : std::string("null"));
  object += ",\"command\":" + JsonString(command);
  object += ",\"status\":" + std::to_string(status);
  if (result)
    object += ",\"result\":" + JsonString(*result);
  object += ",\"message\":" + JsonString(message);
  std::snprintf(number, sizeof number, "%.6f", seconds);
  object += ",\"seconds\":" + std::string(number);
  if (deviceTime) {
    std::snprintf(number, sizeof number, "%.6f",
                  std::chrono::duration<double>(*deviceTime).count());
    object += ",\"device_seconds\":" + std::string(number);
  }
  return object + "}";
}

int EarlyFailure(OutputSink& sink, const std::string& command, int status,
                 const std::string& message) {
  sink.Error(message);
  sink.Json(JsonObject(std::nullopt, command, status, message, 0.0, std::nullopt));
  return status;
}

}  // namespace vantro::cli
