// The window's controls as its handlers change them: the Qt main window implements it; tests
// use a recording fake. The handlers (ui/window_handlers.h) turn what the operations report
// and return into these calls; nothing below ui/ sees them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/chip.h"
#include "core/log.h"
#include "operations/reporter.h"

namespace vantro {

enum class GaugeColour { Blue, Green, Red };

class WindowPort : public MessagePort {
 public:
  // The text that status panel 0 or 1 shows now.
  virtual std::string StatusTextOf(int panel) const = 0;

  virtual void SetBootGroupBoxVisible(bool visible) = 0;
  virtual void SetButton3Visible(bool visible) = 0;
  virtual void SetButton3Enabled(bool enabled) = 0;

  // The selected item of the target selection: 0, 1, or -1 when none is selected.
  virtual int SelectedTarget() const = 0;
  virtual void SelectTarget(int index) = 0;

  virtual void SetGaugeVisible(bool visible) = 0;
  virtual void SetGaugeColour(GaugeColour colour) = 0;
  virtual void SetGaugeProgress(int percent) = 0;
  // Paints the gauge before returning, although the rest of the window is not repainted
  // while an operation holds the user-interface thread.
  virtual void RepaintGauge() = 0;

  // Runs the file-open dialog modally; the chosen file's full path, or nothing on cancel.
  virtual std::optional<std::string> RunOpenDialog(const OpenDialogSettings& settings) = 0;

  // The hand-over's wait for the device's restart: the window handles its events meanwhile.
  virtual void WaitForDevice(std::chrono::milliseconds duration) = 0;
};

}  // namespace vantro
