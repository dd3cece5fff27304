// The operations' reporter on a terminal: log lines become lines of standard output, a notice
// box a line of standard error (a failed transfer with what the backend knows of it), the
// gauge a progress bar; the waits go to the backend's clock of the device, and Ctrl+C (or
// another signal) asks the running transfer to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "cli/output_sink.h"
#include "operations/reporter.h"

namespace vantro::cli {

class TerminalReporter : public Reporter {
 public:
  TerminalReporter(OutputSink& sink, std::function<void(std::chrono::milliseconds)> wait,
                   const std::atomic<bool>* stop)
      : sink_(sink), wait_(std::move(wait)), stop_(stop) {}

  void AppendLogLine(const std::string& line) override { sink_.LogLine(line); }
  void SetStatusText(int, const std::string&) override {}
  void ShowNotice(const std::string& text) override { sink_.Notice(text); }
  void TransferFailureNotice(const LinkFailure& failure) override;
  void DeviceLost(const LinkFailure& failure) override;
  void Progress(const TransferProgress& progress) override;
  void Finished() override;
  void Failed(const TransferFailure& failure) override;
  // The terminal names its file on the command line and loads it itself.
  std::optional<std::string> ChooseFile(const OpenDialogSettings&) override { return std::nullopt; }
  void Wait(std::chrono::milliseconds duration) override { wait_(duration); }
  bool StopRequested() override { return stop_ != nullptr && stop_->load(); }

  OutputSink& sink() { return sink_; }

 private:
  OutputSink& sink_;
  std::function<void(std::chrono::milliseconds)> wait_;
  const std::atomic<bool>* stop_;
};

}  // namespace vantro::cli
