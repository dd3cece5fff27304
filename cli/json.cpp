#include "cli/json.h"

#include <cstdio>

namespace vantro::cli {
namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0 when the byte there starts
// none (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
std::size_t Utf8SequenceLength(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (i + length > text.size())
    return 0;
  if (byte(i + 1) < low || byte(i + 1) > high)
    return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
      return 0;
  }
  return length;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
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
        } else if (static_cast<unsigned char>(c) < 0x80) {
          quoted += c;
        } else if (const std::size_t length = Utf8SequenceLength(text, i); length != 0) {
          quoted.append(text, i, length);
          i += length - 1;
        } else {
          // A path or argument may hold any bytes; JSON holds only UTF-8.
          quoted += "\xEF\xBF\xBD";  // U+FFFD
        }
    }
  }
  return quoted + "\"";
}

std::string JsonObject(const std::optional<std::string>& place, const std::string& command,
                       int status, const std::string& message, double seconds,
                       const std::optional<DeviceDuration>& deviceTime,
                       const std::optional<std::string>& result,
                       const std::vector<std::string>& warnings) {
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
