// A reporter that records everything an operation reports, for tests: the messages, every
// progress report and how each transfer ended, the file choices (answered from a queue; a cancelled
// choice is an empty optional) and the waits. A stop can be requested from the test or at the n-th
// question.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "operations/reporter.h"
#include "tests/support/recording_messages.h"

namespace vantro::testing {

using ProgressReport = TransferProgress;

// How a transfer ended: Finished (no failure), or Failed with what was wrong.
struct TransferEnd {
  std::optional<TransferFailure> failure;
  std::size_t afterReports = 0;  // the progress reports that came before it
};

template <typename Port>
class RecordingReporterOf : public RecordingMessagesOf<Port> {
 public:
  void Progress(const TransferProgress& report) override { progress.push_back(report); }
  void Finished() override { ends.push_back({std::nullopt, progress.size()}); }
  void Failed(const TransferFailure& failure) override {
    ends.push_back({failure, progress.size()});
  }
  std::optional<std::string> ChooseFile(const OpenDialogSettings& settings) override {
    return files.Answer(settings, this->events);
  }
  void Wait(std::chrono::milliseconds duration) override {
    waits.push_back(duration);
    if (onWait)
      onWait(duration);
  }
  // True from the stopAt-th question on (counting from 1), or once `stop` is set.
  bool StopRequested() override {
    ++stopQuestions;
    return stop || (stopAt > 0 && stopQuestions >= stopAt);
  }

  // The reports of one phase; the phase's first report (its start) included.
  std::vector<ProgressReport> ReportsOf(Phase phase) const {
    std::vector<ProgressReport> of;
    for (const ProgressReport& report : progress) {
      if (report.phase == phase)
        of.push_back(report);
    }
    return of;
  }

  std::vector<ProgressReport> progress;
  std::vector<TransferEnd> ends;
  QueuedDialogs<OpenDialogSettings> files;
  std::deque<std::optional<std::string>>& dialogAnswers = files.dialogAnswers;
  std::vector<OpenDialogSettings>& dialogs = files.dialogs;
  std::vector<std::chrono::milliseconds> waits;
  std::function<void(std::chrono::milliseconds)> onWait;
  bool stop = false;
  int stopAt = 0;
  int stopQuestions = 0;
};

using RecordingReporter = RecordingReporterOf<Reporter>;

}  // namespace vantro::testing
