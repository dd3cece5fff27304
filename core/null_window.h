// A window port that shows nothing: for the benchmarks and the fuzzer, which run the reader
// and the operations without looking at their reports, and the base of the console tool's
// window, which overrides what it prints.
#pragma once

#include "core/window.h"

namespace vantro {

class NullWindow : public WindowPort {
 public:
  void AppendLogLine(const std::string&) override {}
  void SetStatusText(int, const std::string&) override {}
  void SetBootGroupBoxVisible(bool) override {}
  void SetButton3Visible(bool) override {}
  void SetButton3Enabled(bool) override {}
  int SelectedTarget() const override { return kTargetPic18F4550; }
  void SelectTarget(int) override {}
  void SetGaugeVisible(bool) override {}
  void SetGaugeColour(GaugeColour) override {}
  void SetGaugeProgress(int) override {}
  void RepaintGauge() override {}
  std::optional<std::string> RunOpenDialog(const OpenDialogSettings&) override {
    return std::nullopt;
  }
  void ShowNotice(const std::string&) override {}
};

}  // namespace vantro
