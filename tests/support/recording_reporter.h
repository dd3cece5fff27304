// A reporter that records everything an operation reports, for tests: the messages, every
// progress report, the file choices (answered from a queue; a cancelled choice is an empty
// optional) and the waits. A stop can be requested from the test or at the n-th question.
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

struct ProgressReport {
  Phase phase;
  std::uint32_t bytesDone;
  std::uint32_t bytesTotal;
  int percent;
  bool differenceSeen;
};

template <typename Port>
class RecordingReporterOf : public RecordingMessagesOf<Port> {
 public:
  void Progress(Phase phase, std::uint32_t bytesDone, std::uint32_t bytesTotal, int percent,
                bool differenceSeen) override {
    progress.push_back({phase, bytesDone, bytesTotal, percent, differenceSeen});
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
