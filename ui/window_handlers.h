// The window's handlers without Qt: each runs its operation over the session and turns what
// the operation reports and returns into the specified changes of the controls (the gauge
// while a transfer runs, Button3, BootGroupBox, the target selection). The window holds one and
// calls it from its buttons; tests drive it over a recording window.
#pragma once

#include <optional>

#include "operations/operations.h"
#include "operations/session.h"
#include "ui/window_port.h"

namespace vantro {

// Status panel 1 after a detection that found no device.
inline constexpr const char* kNoDeviceFoundText =
    "no device found: plug it in, press Detect Bootloader";

class WindowHandlers : private Reporter {
 public:
  WindowHandlers(UsbLibrary& library, WindowPort& window);
  WindowHandlers(const WindowHandlers&) = delete;
  WindowHandlers& operator=(const WindowHandlers&) = delete;

  Session& session() { return session_; }

  // Detection: shows Button3 for application firmware, shows BootGroupBox when the bootloader
  // answered and hides it otherwise, selects the second target for version 5. The log is
  // hidden while no device answers, so a detection that finds none says so in status panel
  // 1, until one that finds a device takes the text away again (another text stays).
  const DetectionResult& CheckForUsbKolvat();
  // "1. Upload new Firmware", on the selected target.
  UploadResult UploadFirmware();
  // "2. Reset".
  ResetResult ResetDevice();
  // "Activate Bootloader": Button3 is disabled while the hand-over runs.
  HandOverResult HandOverToBootloader();

 private:
  // The reporter: messages pass to the window; progress drives the gauge.
  void AppendLogLine(const std::string& line) override { window_.AppendLogLine(line); }
  void SetStatusText(int panel, const std::string& text) override {
    window_.SetStatusText(panel, text);
  }
  void ShowNotice(const std::string& text) override { window_.ShowNotice(text); }
  void TraceDiagnostic(const std::string& text) override { window_.TraceDiagnostic(text); }
  void Progress(const TransferProgress& progress) override;
  void Finished() override { EndTransfer(false); }
  void Failed(const TransferFailure& failure) override { EndTransfer(failure.DeviceFault()); }
  void EndTransfer(bool red);
  std::optional<std::string> ChooseFile(const OpenDialogSettings& settings) override {
    return window_.RunOpenDialog(settings);
  }
  void Wait(std::chrono::milliseconds duration) override { window_.WaitForDevice(duration); }

  WindowPort& window_;
  Session session_;
  std::optional<Phase> phase_;  // of the running transfer
  bool gaugeShown_ = false;
};

}  // namespace vantro
