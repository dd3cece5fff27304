// The operations' reporter on a terminal, and a board's work's: log lines and results become
// lines of standard output, a notice box, a warning or an error a line of standard error (a
// failed transfer with what the backend knows of it), the gauge a progress bar; the waits go to
// the backend's clock of the device, and Ctrl+C (or another signal) asks the running transfer
// to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "cli/output_sink.h"
#include "station/board_run.h"

namespace vantro::cli {

class TerminalReporter : public BoardReporter {
 public:
  // place: the device's, which the errors name (none for the station's load before any board).
  TerminalReporter(OutputSink& sink, std::function<void(std::chrono::milliseconds)> wait,
                   const std::atomic<bool>* stop, std::string place = {})
      : sink_(sink), wait_(std::move(wait)), stop_(stop), place_(std::move(place)) {}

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

  void Result(const std::string& line) override { sink_.Result(line); }
  void Warning(const std::string& text) override { sink_.Warning(text); }
  void Error(const std::string& text) override;
  // Says how to start the new firmware, to a person at the terminal.
  void FirmwareSigned(bool resetFollows) override;
  // With --quiet the result line is not shown: the differences are said as an error.
  void DifferencesFound(const std::string& message) override;
  // A signal, or output that can no longer be written (OutputSink::Stopped).
  std::string Stopped(const std::string& what) const override { return sink_.Stopped(what); }

  OutputSink& sink() { return sink_; }

 private:
  OutputSink& sink_;
  std::function<void(std::chrono::milliseconds)> wait_;
  const std::atomic<bool>* stop_;
  std::string place_;
};

}  // namespace vantro::cli
