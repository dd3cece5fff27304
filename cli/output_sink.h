// Where the terminal program's output goes. Log lines (the window's texts) and the results of
// a command go to standard output; notices, warnings and errors to standard error; the
// progress bar to standard error when that is a terminal. One sink serves one device, so that
// a run over several devices can give each its own, with its place in front of every line.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/progress_display.h"

namespace vantro::cli {

struct OutputModes {
  bool quiet = false;  // no log lines, warnings or results: only errors
  bool json = false;   // one JSON object per device instead of log lines and results
};

// A write to standard output or error that failed (a closed pipe, a full disk): the program
// can no longer say what it does, so the running command stops at its next safe point.
class OutputFailure {
 public:
  explicit OutputFailure(std::atomic<bool>* stop = nullptr) : stop_(stop) {}

  // A write to the stream failed with the error (errno); the first failure is the one told.
  void Note(bool standardOutput, int error);
  bool failed() const { return failed_; }
  // A pipe whose reader has gone (EPIPE).
  bool closed() const;
  // The failure set the stop; false when a signal had set it before.
  bool stoppedTheCommand() const;
  // "standard output was closed", "standard output cannot be written: No space left on device".
  std::string Cause() const;

 private:
  std::atomic<bool>* stop_;
  std::atomic<bool> failed_{false};
  mutable std::mutex mutex_;
  bool standardOutput_ = true;
  int error_ = 0;
  bool stoppedTheCommand_ = false;
};

// Why a command stopped at its safe point, with what that leaves (what, may be empty): for a
// signal "interrupted; the firmware is not signed", for a failed output "standard output was
// closed; stopped at a safe point, the firmware is not signed".
std::string StoppedText(const OutputFailure* failure, const std::string& what);

// Writes the line and its line end and flushes; false when any of it failed.
bool WriteLine(std::FILE* stream, const std::string& line);

// The two streams as the sinks of several devices share them: each line goes out whole, and
// lines of different devices never interleave.
class SharedStreams {
 public:
  SharedStreams(std::FILE* out, std::FILE* err, OutputFailure* failure = nullptr)
      : out_(out), err_(err), failure_(failure) {}
  void PutOut(const std::string& line) { Put(out_, line); }
  void PutErr(const std::string& line) { Put(err_, line); }
  // Text as it is on standard error, without a line end: the progress bar's redraw.
  void WriteErr(const std::string& text);
  std::FILE* err() const { return err_; }
  const OutputFailure* failure() const { return failure_; }

 private:
  void Put(std::FILE* stream, const std::string& line);

  std::FILE* out_;
  std::FILE* err_;
  OutputFailure* failure_;
  std::mutex mutex_;
};

class OutputSink {
 public:
  // The sink of the process, or with a place that of one of several devices worked on at
  // once: "[PLACE] " before every line, no progress bar (the bars of several devices cannot
  // share one terminal line) and no JSON objects (the run writes one per device when all
  // have ended).
  // progress: the form of the progress display (a bar only without a place); width: the
  // terminal's width at each redraw of the bar.
  OutputSink(SharedStreams& streams, OutputModes modes,
             std::optional<std::string> place = std::nullopt,
             ProgressForm progress = ProgressForm::None,
             ProgressDisplay::Clock clock = std::chrono::steady_clock::now,
             std::function<std::size_t()> width = {});

  // A line of the operation log as the window shows it, but for its leading empty line and
  // lines of spaces only, which a terminal does without.
  void LogLine(const std::string& line);
  // A line that the command adds of its own ("-- chip: PIC18F4550", a place in a list).
  void Result(const std::string& line);
  // A notice box's text, a warning, the program's own error: a line on standard error.
  void Notice(const std::string& text);
  void Warning(const std::string& text);
  // A word for a person at the terminal (the device time): on standard error unless quiet,
  // and no warning.
  void Remark(const std::string& text);
  void Error(const std::string& text);
  // The program's error about the device at the place: "PLACE: TEXT", unless the sink names
  // the place in every line already.
  void DeviceError(const std::string& place, const std::string& text);
  // A JSON object, one line, when JSON output was asked for.
  void Json(const std::string& object);
  // The progress display, or nothing when the progress is not shown.
  ProgressDisplay* progress() { return display_.get(); }
  // The warnings so far, as the JSON object carries them.
  const std::vector<std::string>& warnings() const { return warnings_; }
  const OutputModes& modes() const { return modes_; }
  // The sink of one of several devices worked on at once.
  bool placed() const { return place_.has_value(); }
  SharedStreams& streams() const { return streams_; }
  // Why the command stopped at its safe point (StoppedText).
  std::string Stopped(const std::string& what) const {
    return StoppedText(streams_.failure(), what);
  }

 private:
  void PutOut(const std::string& line);
  void PutErr(const std::string& line);

  SharedStreams& streams_;
  OutputModes modes_;
  std::optional<std::string> place_;
  std::string prefix_;
  std::unique_ptr<ProgressDisplay> display_;
  std::vector<std::string> warnings_;
  bool logStarted_ = false;
};

}  // namespace vantro::cli
