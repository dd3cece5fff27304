// What the reader, the link and the operations tell a person, recorded for tests: the log, the
// status texts, notices and diagnostics, and every one of them in order.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"

namespace vantro::testing {

// Records the messages of any port derived from MessagePort.
template <typename Port>
class RecordingMessagesOf : public Port {
 public:
  void AppendLogLine(const std::string& line) override {
    log.push_back(line);
    events.push_back("log:" + line);
  }
  void SetStatusText(int panel, const std::string& text) override {
    status.at(static_cast<std::size_t>(panel)) = text;
    events.push_back("status" + std::to_string(panel) + ":" + text);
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
  // Log lines, status texts, notices and whatever the port adds (dialogs, ...), in order.
  std::vector<std::string> events;
  std::array<std::string, 2> status;
  std::function<void(const std::string&)> onNotice;
};

using RecordingMessages = RecordingMessagesOf<MessagePort>;

// File dialogs answered from a queue, each recorded with an event; an empty queue cancels.
template <typename Settings>
struct QueuedDialogs {
  std::optional<std::string> Answer(const Settings& settings, std::vector<std::string>& events) {
    dialogs.push_back(settings);
    events.push_back("dialog");
    if (dialogAnswers.empty())
      return std::nullopt;
    auto answer = dialogAnswers.front();
    dialogAnswers.pop_front();
    return answer;
  }
  std::deque<std::optional<std::string>> dialogAnswers;
  std::vector<Settings> dialogs;
};

}  // namespace vantro::testing
