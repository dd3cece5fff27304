/*
 * Builds the JSON object of one board from the values passed in, keeping no state; BoardLogLine
 * later adds its own keys after these, so a key added here must not repeat one of those.
 */
#include "station/board_object.h"

#include <cstdio>

#include "core/json_text.h"

namespace vantro {

std::string BoardObject(const std::optional<std::string>& place, const std::string& command,
                        int status, const std::string& message, double seconds,
                        const std::optional<DeviceDuration>& deviceTime,
                        const std::optional<std::string>& result,
                        const std::vector<std::string>& warnings,
                        const std::optional<DeviceFacts>& device) {
  JsonObjectWriter object;
  if (place)
    object.String("place", *place);
  else
    object.Null("place");
  // The status alone gives just "ok" or "failed", so a caller must pass the result for a skipped
  // board.
  object.String("command", command)
      .Integer("status", status)
      .String("result", result.value_or(status == 0 ? "ok" : "failed"))
      .String("message", message)
      .StringArray("warnings", warnings)
      .Fixed("seconds", seconds, 6);
  // An unknown device time leaves the key out instead of writing null.
  if (deviceTime)
    object.Fixed("device_seconds", std::chrono::duration<double>(*deviceTime).count(), 6);
  if (device) {
    if (device->chip)
      object.String("chip", *device->chip);
    else
      object.Null("chip");
    if (device->deviceId) {
      char number[16];
      std::snprintf(number, sizeof number, "0x%04X", static_cast<unsigned>(*device->deviceId));
      object.String("device_id", number);
    } else {
      object.Null("device_id");
    }
    if (device->bootloaderVersion)
      object.Unsigned("bootloader_version", *device->bootloaderVersion);
    else
      object.Null("bootloader_version");
    // Three cases: the number when known, null when asked for but not known, and no key when not
    // asked for.
    if (device->serialAsked && device->serial)
      object.Unsigned("serial", *device->serial);
    else if (device->serialAsked)
      object.Null("serial");
  }
  return object.Text();
}

}  // namespace vantro
