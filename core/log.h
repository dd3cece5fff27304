// What the reader, the device link and the operations tell the person at the program: lines of
// the operation log, the two status texts and notice boxes. Each front end implements it (the
// window with its log, status bar and boxes, the terminal with its streams); the operations'
// reporter (operations/reporter.h) adds what only operations need.
//
// The operation log's two routines: error lines begin with "## "; diagnostic lines appear only
// in a build with DiagnosticOutput switched on.
#pragma once

#include <string>

namespace vantro {

// Status texts: 0 shows the chosen HEX file's name, 1 the load error.
inline constexpr int kFileNamePanel = 0;
inline constexpr int kLoadErrorPanel = 1;

class MessagePort {
 public:
  virtual ~MessagePort() = default;

  // Adds the text as a new last line of the operation log (an empty text adds an empty line).
  virtual void AppendLogLine(const std::string& line) = 0;

  // Replaces status text 0 or 1.
  virtual void SetStatusText(int panel, const std::string& text) = 0;

  // A modal box with the text and one OK button; returns when the user has closed it.
  virtual void ShowNotice(const std::string& text) = 0;

  // Receives every diagnostic text handed to LogInfo, whether or not it reaches the log.
  // The window ignores it; tests and the console tool may record it.
  virtual void TraceDiagnostic(const std::string& /*text*/) {}
};

// A port that shows nothing: for the benchmarks and the fuzzer, which run the reader without
// looking at its reports.
class NullMessages : public MessagePort {
 public:
  void AppendLogLine(const std::string&) override {}
  void SetStatusText(int, const std::string&) override {}
  void ShowNotice(const std::string&) override {}
};

inline constexpr bool DiagnosticOutput = false;

// Appends "## " followed by the text.
inline void LogError(MessagePort& port, const std::string& text) {
  port.AppendLogLine("## " + text);
}

// Appends the text unchanged, but only when DiagnosticOutput is on.
inline void LogInfo(MessagePort& port, const std::string& text) {
  port.TraceDiagnostic(text);
  if constexpr (DiagnosticOutput) {
    port.AppendLogLine(text);
  }
}

}  // namespace vantro
