// A window port that records everything the operations do to the window, for tests. Dialog
// answers are queued in advance; a cancelled dialog is an empty optional.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/window.h"

namespace vantro::testing {

struct GaugePaint {
  int progress;
  GaugeColour colour;
  bool visible;
};

class RecordingWindow : public WindowPort {
 public:
  void AppendLogLine(const std::string& line) override {
    log.push_back(line);
    events.push_back("log:" + line);
  }
  void SetStatusText(int panel, const std::string& text) override {
    status.at(static_cast<std::size_t>(panel)) = text;
    events.push_back("status" + std::to_string(panel) + ":" + text);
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
  void SetGaugeColour(GaugeColour colour) override { gaugeColour = colour; }
  void SetGaugeProgress(int percent) override { gaugeProgress = percent; }
  void RepaintGauge() override { paints.push_back({gaugeProgress, gaugeColour, gaugeVisible}); }
  std::optional<std::string> RunOpenDialog(const OpenDialogSettings& settings) override {
    dialogs.push_back(settings);
    events.push_back("dialog");
    if (dialogAnswers.empty())
      return std::nullopt;
    auto answer = dialogAnswers.front();
    dialogAnswers.pop_front();
    return answer;
  }
  void ShowNotice(const std::string& text) override {
    notices.push_back(text);
    events.push_back("notice:" + text);
    if (onNotice)
      onNotice(text);
  }
  void TraceDiagnostic(const std::string& text) override { diagnostics.push_back(text); }

  std::vector<std::string> log;
  std::vector<std::string> diagnostics;
  std::vector<std::string> notices;
  std::vector<std::string> events;  // log lines, status texts, notices, dialogs, in order
  std::array<std::string, 2> status;
  bool bootGroupBoxVisible = true;  // as the window creates them
  bool button3Visible = true;
  bool button3Enabled = true;
  int target = 0;
  bool gaugeVisible = false;
  GaugeColour gaugeColour = GaugeColour::Blue;
  int gaugeProgress = 0;
  std::vector<GaugePaint> paints;
  std::deque<std::optional<std::string>> dialogAnswers;
  std::vector<OpenDialogSettings> dialogs;
  std::function<void(const std::string&)> onNotice;
};

}  // namespace vantro::testing
