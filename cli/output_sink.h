// Where the terminal program's output goes. Log lines (the window's texts) and the results of
// a command go to standard output; notices, warnings and errors to standard error; the
// progress bar to standard error when that is a terminal. One sink serves one device, so that
// a run over several devices can give each its own (with its place in front of every line).
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "cli/progress_bar.h"

namespace vantro::cli {

struct OutputModes {
  bool quiet = false;  // no log lines, warnings or results: only errors
  bool json = false;   // one JSON object per device instead of log lines and results
};

// A write to standard output or error that failed (a closed pipe, a full disk): the program
// can no longer say what it does, so the running command stops at its next safe point.
struct OutputFailure {
  std::atomic<bool> failed{false};
  std::atomic<bool>* stop = nullptr;  // set too, when given

  void Note() {
    failed = true;
    if (stop != nullptr)
      *stop = true;
  }
};

// Writes the line and its line end and flushes; false when any of it failed.
bool WriteLine(std::FILE* stream, const std::string& line);

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // A line of the operation log, exactly as the window shows it.
  virtual void LogLine(const std::string& line) = 0;
  // A line that the command adds of its own ("-- chip: PIC18F4550", a place in a list).
  virtual void Result(const std::string& line) = 0;
  // A notice box's text, a warning, the program's own error: a line on standard error.
  virtual void Notice(const std::string& text) = 0;
  virtual void Warning(const std::string& text) = 0;
  virtual void Error(const std::string& text) = 0;
  // The program's error about the device at the place: "PLACE: TEXT", unless the sink names
  // the place in every line already.
  virtual void DeviceError(const std::string& place, const std::string& text) {
    Error(place + ": " + text);
  }
  // A JSON object, one line, when JSON output was asked for.
  virtual void Json(const std::string& object) = 0;
  // The progress bar, or nothing when standard error is no terminal (or output is quiet).
  virtual ProgressBar* progress() = 0;
  virtual const OutputModes& modes() const = 0;
};

// The sink of the process: the two streams as they are.
class StreamSink : public OutputSink {
 public:
  StreamSink(std::FILE* out, std::FILE* err, bool errIsTerminal, OutputModes modes,
             ProgressBar::Clock clock = std::chrono::steady_clock::now,
             OutputFailure* failure = nullptr);

  void LogLine(const std::string& line) override;
  void Result(const std::string& line) override;
  void Notice(const std::string& text) override;
  void Warning(const std::string& text) override;
  void Error(const std::string& text) override;
  void Json(const std::string& object) override;
  ProgressBar* progress() override { return bar_.get(); }
  const OutputModes& modes() const override { return modes_; }

 private:
  void Put(std::FILE* stream, const std::string& line);

  std::FILE* out_;
  std::FILE* err_;
  OutputModes modes_;
  std::unique_ptr<ProgressBar> bar_;
  OutputFailure* failure_;
};

// The two streams as the sinks of several devices share them: each line goes out whole, and
// lines of different devices never interleave.
class SharedStreams {
 public:
  SharedStreams(std::FILE* out, std::FILE* err, OutputFailure* failure = nullptr)
      : out_(out), err_(err), failure_(failure) {}
  void PutOut(const std::string& line) { Put(out_, line); }
  void PutErr(const std::string& line) { Put(err_, line); }

 private:
  void Put(std::FILE* stream, const std::string& line);

  std::FILE* out_;
  std::FILE* err_;
  OutputFailure* failure_;
  std::mutex mutex_;
};

// The sink of one of several devices worked on at once: "[PLACE] " before every line, and no
// progress bar (the bars of several devices cannot share one terminal line). JSON objects are
// not written here: the run writes one per device when all have ended.
class PlaceSink : public OutputSink {
 public:
  PlaceSink(SharedStreams& streams, const std::string& place, OutputModes modes)
      : streams_(streams), prefix_("[" + place + "] "), modes_(modes) {}

  void LogLine(const std::string& line) override;
  void Result(const std::string& line) override;
  void Notice(const std::string& text) override;
  void Warning(const std::string& text) override;
  void Error(const std::string& text) override;
  void DeviceError(const std::string& place, const std::string& text) override;
  void Json(const std::string&) override {}
  ProgressBar* progress() override { return nullptr; }
  const OutputModes& modes() const override { return modes_; }

 private:
  SharedStreams& streams_;
  std::string prefix_;
  OutputModes modes_;
};

}  // namespace vantro::cli
