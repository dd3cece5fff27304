#include "ui/window_handlers.h"

namespace vantro {

WindowHandlers::WindowHandlers(UsbLibrary& library, WindowPort& window)
    : window_(window), session_(library, *this) {}

const DetectionResult& WindowHandlers::CheckForUsbKolvat() {
  const DetectionResult& found = vantro::CheckForUsbKolvat(session_);
  if (found.answer == DeviceAnswer::Application) {
    window_.SetButton3Visible(true);
  }
  if (found.versionTarget) {
    window_.SelectTarget(*found.versionTarget);
  }
  window_.SetBootGroupBoxVisible(found.bootloaderFound);
  if (!found.deviceFound) {
    window_.SetStatusText(kLoadErrorPanel, kNoDeviceFoundText);
  } else if (window_.StatusTextOf(kLoadErrorPanel) == kNoDeviceFoundText) {
    window_.SetStatusText(kLoadErrorPanel, "");
  }
  return found;
}

UploadResult WindowHandlers::UploadFirmware() {
  // A transfer that an earlier failure ended half-way has no say in this one.
  phase_.reset();
  return vantro::UploadFirmware(session_, window_.SelectedTarget());
}

ResetResult WindowHandlers::ResetDevice() {
  return ResetDeviceAndFinish(session_);
}

HandOverResult WindowHandlers::HandOverToBootloader() {
  window_.SetButton3Enabled(false);
  const HandOverResult result = vantro::HandOverToBootloader(session_);
  window_.SetButton3Enabled(true);
  return result;
}

// The gauge: blue from 0 while the area is erased and written, green from 0 while it is read
// back, red from the first difference on; hidden when the transfer ends. Each report within a
// phase sets the percentage and paints the gauge at once, since nothing else repaints the
// window while the operation holds its thread.
void WindowHandlers::Progress(const TransferProgress& progress) {
  const Phase phase = progress.phase;
  if (phase != phase_) {
    phase_ = phase;
    if (phase == Phase::Verify) {
      if (!gaugeShown_)
        window_.SetGaugeVisible(true);
      window_.SetGaugeProgress(0);
      window_.SetGaugeColour(GaugeColour::Green);
    } else {
      window_.SetGaugeColour(phase == Phase::Read ? GaugeColour::Green : GaugeColour::Blue);
      window_.SetGaugeVisible(true);
      window_.SetGaugeProgress(0);
    }
    gaugeShown_ = true;
    return;
  }
  if (progress.differenceSeen)
    window_.SetGaugeColour(GaugeColour::Red);
  window_.SetGaugeProgress(progress.percent);
  window_.RepaintGauge();
}

// The transfer's end: red when the device was found wrong, then the gauge goes.
void WindowHandlers::EndTransfer(bool red) {
  if (red)
    window_.SetGaugeColour(GaugeColour::Red);
  window_.SetGaugeVisible(false);
  gaugeShown_ = false;
  phase_.reset();
}

}  // namespace vantro
