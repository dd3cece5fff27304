// The window port on a terminal: what the operations show in the window goes to an output
// sink. Log lines become lines of standard output, a notice box a line of standard error, the
// gauge a progress bar; the target selection is the command's choice, and the file dialog is
// answered with the file named on the command line.
#pragma once

#include <optional>
#include <string>

#include "cli/output_sink.h"
#include "core/window.h"

namespace vantro::cli {

class TerminalWindow : public WindowPort {
 public:
  explicit TerminalWindow(OutputSink& sink) : sink_(sink) {}

  void AppendLogLine(const std::string& line) override { sink_.LogLine(line); }
  void SetStatusText(int, const std::string&) override {}
  void SetBootGroupBoxVisible(bool) override {}
  // Detection shows the hand-over button when application firmware answers.
  void SetButton3Visible(bool visible) override { applicationAnswered = visible; }
  void SetButton3Enabled(bool) override {}
  int SelectedTarget() const override { return target; }
  void SelectTarget(int index) override { target = index; }
  void SetGaugeVisible(bool visible) override;
  void SetGaugeColour(GaugeColour) override {}
  void SetGaugeProgress(int) override {}
  void RepaintGauge() override {}
  void ReportTransfer(std::uint32_t bytesDone, std::uint32_t bytesTotal) override;
  std::optional<std::string> RunOpenDialog(const OpenDialogSettings&) override { return fileName; }
  void ShowNotice(const std::string& text) override { sink_.Notice(text); }

  OutputSink& sink() { return sink_; }

  int target = kTargetPic18F4550;
  bool applicationAnswered = false;
  std::optional<std::string> fileName;

 private:
  OutputSink& sink_;
  bool gaugeVisible_ = false;
};

}  // namespace vantro::cli
