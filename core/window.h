// The window port: everything the operations may do to the one window. The Qt main window
// implements it; tests use a recording fake. Nothing below ui/ sees Qt, only this interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/chip.h"  // the items of the target selection

namespace vantro {

enum class GaugeColour { Blue, Green, Red };

// Status bar panels: 0 shows the chosen HEX file's name, 1 the load error.
inline constexpr int kFileNamePanel = 0;
inline constexpr int kLoadErrorPanel = 1;

struct OpenDialogSettings {
  std::string filter;
  std::string title;
  std::string fileName;
};

class WindowPort {
 public:
  virtual ~WindowPort() = default;

  // Adds the text as a new last line of the operation log (an empty text adds an empty line)
  // and scrolls it into view.
  virtual void AppendLogLine(const std::string& line) = 0;

  // Replaces the text of status panel 0 or 1.
  virtual void SetStatusText(int panel, const std::string& text) = 0;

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

  // A modal box with the text and one OK button; returns when the user has closed it.
  virtual void ShowNotice(const std::string& text) = 0;

  // The bytes that the running transfer has done of its total, next to each gauge update. The
  // window shows only the percentage and ignores it; the terminal's progress bar shows both.
  virtual void ReportTransfer(std::uint32_t /*bytesDone*/, std::uint32_t /*bytesTotal*/) {}

  // Receives every diagnostic text handed to LogInfo, whether or not it reaches the log.
  // The window ignores it; tests and the console tool may record it.
  virtual void TraceDiagnostic(const std::string& /*text*/) {}
};

}  // namespace vantro
