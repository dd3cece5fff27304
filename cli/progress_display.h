// How a transfer's progress shows on the terminal's standard error, in one of three forms:
// a bar redrawn in place that never writes more than the terminal is wide (its width is read
// at every redraw; fields are shortened or dropped, the line never wraps), a plain line per
// phase and per 10 % for logs ("verifying 40 % (12288 of 30720 bytes, 1.6 s)"), or the same as
// one JSON object per line. Each phase has its own percentage; the time left is that of the
// whole command: its phases are announced when it starts, and the time of the exchanges done
// so far gives that of the exchanges still to come.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// A phase of a command: its name ("erasing and writing") and how many bytes one exchange with
// the device carries in it on average.
struct PlannedPhase {
  std::string name;
  double bytesPerExchange = 16;
};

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

  // The command starts: its phases in order. A phase that was not announced is added when it
  // reports; a phase that has not yet reported is taken to be as long as the one before.
  void Announce(std::vector<PlannedPhase> phases);
  // Where the phase stands; its first report is its start.
  void Report(const std::string& phase, std::uint64_t done, std::uint64_t total);
  // Removes the bar, so that other output can take its place; the next report draws it anew.
  void Clear();
  // The transfer has ended: the bar goes. complete: it went to its end, which the lines say
  // when the last report came before it.
  void Finish(bool complete = false);

  ProgressForm form() const { return form_; }

 private:
  struct Planned {
    PlannedPhase phase;
    std::optional<std::uint64_t> total;
    std::uint64_t done = 0;
  };
  void Start(const std::string& phase, std::uint64_t total);
  std::optional<double> SecondsLeft(std::chrono::steady_clock::time_point now) const;
  void PutLine(const std::string& phase, std::uint64_t done, std::uint64_t total, double seconds);

  ProgressForm form_;
  Output output_;
  Clock clock_;
  std::vector<Planned> plan_;
  std::size_t current_ = 0;  // index into plan_ of the running phase
  bool running_ = false;
  bool drawn_ = false;
  std::optional<std::chrono::steady_clock::time_point> commandStart_;
  std::chrono::steady_clock::time_point phaseStart_{};
  std::optional<std::chrono::steady_clock::time_point> lastDraw_;
  int lastTenth_ = -1;  // lines: the last 10 % step written
};

}  // namespace vantro::cli
