// The window's controls as a recording fake, for the tests of the window's handlers: what the
// handlers do to the controls, the messages, and the dialogs (answered from a queue; a
// cancelled dialog is an empty optional).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/recording_messages.h"
#include "ui/window_port.h"

namespace vantro::testing {

struct GaugePaint {
  int progress;
  GaugeColour colour;
  bool visible;
};

class RecordingWindow : public RecordingMessagesOf<WindowPort> {
 public:
  std::string StatusTextOf(int panel) const override {
    return status.at(static_cast<std::size_t>(panel));
  }
  void SetBootGroupBoxVisible(bool visible) override { bootGroupBoxVisible = visible; }
  void SetButton3Visible(bool visible) override { button3Visible = visible; }
  void SetButton3Enabled(bool enabled) override {
    button3Enabled = enabled;
    events.push_back(enabled ? "button3:enabled" : "button3:disabled");
  }
  int SelectedTarget() const override { return target; }
  void SelectTarget(int index) override { target = index; }
  void SetGaugeVisible(bool visible) override { gaugeVisible = visible; }
  void SetGaugeColour(GaugeColour colour) override {
    gaugeColour = colour;
    coloursSet.push_back(colour);
  }
  void SetGaugeProgress(int percent) override {
    gaugeProgress = percent;
    progressSet.push_back(percent);
  }
  void RepaintGauge() override { paints.push_back({gaugeProgress, gaugeColour, gaugeVisible}); }
  std::optional<std::string> RunOpenDialog(const OpenDialogSettings& settings) override {
    return files.Answer(settings, events);
  }
  void WaitForDevice(std::chrono::milliseconds duration) override {
    waits.push_back(duration);
    if (onWait)
      onWait(duration);
  }

  bool bootGroupBoxVisible = true;  // as the window creates them
  bool button3Visible = true;
  bool button3Enabled = true;
  int target = 0;
  bool gaugeVisible = false;
  GaugeColour gaugeColour = GaugeColour::Blue;
  int gaugeProgress = 0;
  // Every paint, and every colour and progress value set, painted or not.
  std::vector<GaugePaint> paints;
  std::vector<GaugeColour> coloursSet;
  std::vector<int> progressSet;
  QueuedDialogs<OpenDialogSettings> files;
  std::deque<std::optional<std::string>>& dialogAnswers = files.dialogAnswers;
  std::vector<OpenDialogSettings>& dialogs = files.dialogs;
  std::vector<std::chrono::milliseconds> waits;
  std::function<void(std::chrono::milliseconds)> onWait;
};

}  // namespace vantro::testing
