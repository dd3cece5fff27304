// How a transfer's progress shows on the terminal's standard error, in one of three forms:
// a bar redrawn in place that never writes more than the terminal is wide (its width is read
// at every redraw; fields are shortened or dropped, the line never wraps), a plain line per
// phase and per 10 % for logs ("verifying 40 % (12288 of 30720 bytes, 1.6 s)"), or the same as
// one JSON object per line. Each phase has its own percentage; the time left is that of the
// whole transfer: the operation reports the device's work done and still to come (a frame
// count of every exchange it makes, TransferWork), and the time that the work done so far
// took gives that of the work still to come.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "operations/reporter.h"

namespace vantro::cli {

enum class ProgressForm { None, Bar, Lines, JsonLines };

// The form that --progress (auto, bar, lines or none) asks for; an error text for a choice
// that cannot be had (bar with --all: several bars cannot share one terminal line).
struct ProgressChoice {
  ProgressForm form = ProgressForm::None;
  std::optional<std::string> error;
};
ProgressChoice ChooseProgressForm(const std::string& option, bool errIsTerminal, bool all,
                                  bool json, bool quiet);

// The terminal's width in columns: TIOCGWINSZ of the descriptor, else COLUMNS, else 80.
std::size_t TerminalWidth(int fd);

// The bar's line for a phase at this width, without the carriage return: never longer than
// width - 1 columns (the last column stays free, so that no terminal wraps).
std::string BarLine(const std::string& phase, std::uint64_t done, std::uint64_t total,
                    double phaseSeconds, std::optional<double> secondsLeft, std::size_t width);

class ProgressDisplay {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kRedrawInterval{100};

  struct Output {
    std::function<void(const std::string&)> write;  // bar: text as it is, on the terminal
    std::function<void(const std::string&)> line;   // lines: one whole line, without its end
    std::function<std::size_t()> width;             // bar: the terminal's width now
  };

  ProgressDisplay(ProgressForm form, Output output, Clock clock = std::chrono::steady_clock::now);

  // Where the phase stands, and the transfer's work; the phase's first report is its start,
  // and the first report after the end of a transfer starts the next.
  void Report(const std::string& phase, std::uint64_t done, std::uint64_t total,
              const TransferWork& work);
  // Removes the bar, so that other output can take its place; the next report draws it anew.
  void Clear();
  // The transfer has ended: the bar goes. complete: it went to its end, which the lines say
  // when the last report came before it.
  void Finish(bool complete);

  ProgressForm form() const { return form_; }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  std::optional<double> SecondsLeft(TimePoint now, const TransferWork& work) const;
  void PutLine(const std::string& phase, std::uint64_t done, std::uint64_t total, double seconds,
               std::optional<double> secondsLeft);
  // The running phase's last line, when the lines have not yet said its end.
  void EndPhaseLine(TimePoint now);

  ProgressForm form_;
  Output output_;
  Clock clock_;
  bool running_ = false;  // a transfer has reported and not yet ended
  bool drawn_ = false;
  // The running phase: its name, where it stands, and when and at which work it started.
  std::string phase_;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  TimePoint phaseStart_{};
  std::uint64_t phaseStartWork_ = 0;
  // The transfer: when and at which work its first report came.
  TimePoint transferStart_{};
  std::uint64_t transferStartWork_ = 0;
  std::optional<TimePoint> lastDraw_;
  int lastTenth_ = -1;  // lines: the last 10 % step written
};

}  // namespace vantro::cli
