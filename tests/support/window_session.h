// The window's handlers over the emulated device, driving a recording window: for the tests
// of what each button does to the controls.
#pragma once

#include <optional>
#include <string>

#include "tests/operations/operations_fixture.h"
#include "tests/support/recording_window.h"
#include "ui/window_handlers.h"

namespace vantro::testing {

class WindowSession : public DeviceAndFiles {
 public:
  explicit WindowSession(Chip chip = Chip::Pic18F4550, std::uint8_t version = 4,
                         DeviceMode mode = DeviceMode::Bootloader)
      : DeviceAndFiles(chip, version, mode) {
    window.onWait = [this](std::chrono::milliseconds duration) { device.clock().Wait(duration); };
  }

  // Runs detection and forgets its packets, so that the recording starts with what follows.
  void DetectAndClearRecording() {
    handlers.CheckForUsbKolvat();
    device.ClearRecording();
  }

  // One run of the upload on the selected target, with the dialog answered by the path, or
  // cancelled.
  UploadResult Upload(std::optional<std::string> dialogAnswer) {
    window.dialogAnswers.push_back(std::move(dialogAnswer));
    return handlers.UploadFirmware();
  }

  RecordingWindow window;
  WindowHandlers handlers{library, window};
  Session& session = handlers.session();
};

class WindowSessionTest : public ::testing::Test, public WindowSession {
 protected:
  using WindowSession::WindowSession;
};

}  // namespace vantro::testing
