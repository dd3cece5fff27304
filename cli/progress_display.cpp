/*
 * Turns a transfer's progress reports into a bar redrawn on one line or into lines at 10 % steps.
 * Report drives it: it reads the clock once, opens a transfer or phase when needed, then writes
 * through PutLine, or through BarLine at the width Output gives. The phase's bytes make the
 * percentage, while the counts in TransferWork make the time left. State lives on between reports,
 * so Finish must close a transfer before the next begins, or the next would inherit its start
 * time.
 */
#include "cli/progress_display.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/json_text.h"
#include "core/platform.h"

namespace vantro::cli {
namespace {

constexpr std::size_t kLongestBar = 30;
constexpr std::size_t kShortestBar = 10;

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

// An empty total counts as complete, which also avoids dividing by zero. done is capped at total
// and the fraction is cut off: 12288 of 30720 gives 40, and 30719 of 30720 still gives 99.
int Percent(std::uint64_t done, std::uint64_t total) {
  return total == 0 ? 100 : static_cast<int>(std::min<std::uint64_t>(done, total) * 100 / total);
}

std::string Gauge(std::uint64_t done, std::uint64_t total, std::size_t width) {
  // The cap on done keeps filled within width; beyond it, the unsigned width - filled below would
  // wrap to a huge length.
  const std::size_t filled =
      total == 0 ? width
                 : static_cast<std::size_t>(std::min<std::uint64_t>(done, total) * width / total);
  return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
}

}  // namespace

ProgressChoice ChooseProgressForm(const std::string& option, bool errIsTerminal, bool all,
                                  bool json, bool quiet) {
  // json shapes the lines but not the bar. An explicit lines or bar is honoured whatever
  // errIsTerminal and quiet say; they count for the automatic choice at the end.
  const ProgressForm lines = json ? ProgressForm::JsonLines : ProgressForm::Lines;
  if (option == "none")
    return {ProgressForm::None, std::nullopt};
  if (option == "lines")
    return {lines, std::nullopt};
  if (option == "bar") {
    if (all) {
      return {ProgressForm::None,
              "--progress=bar cannot be had with --all: the bars of several devices cannot "
              "share one line (--progress=lines writes a line per device and 10 %)"};
    }
    return {ProgressForm::Bar, std::nullopt};
  }
  // auto: only for a person at a terminal, who asked for more than errors.
  if (!errIsTerminal || quiet)
    return {ProgressForm::None, std::nullopt};
  return {all ? lines : ProgressForm::Bar, std::nullopt};
}

std::size_t TerminalWidth(int fd) {
  if (const std::size_t columns = platform::TerminalColumns(fd); columns > 0)
    return columns;
  if (const char* columns = std::getenv("COLUMNS")) {
    char* end = nullptr;
    const long value = std::strtol(columns, &end, 10);
    // The whole text must be a number from 1 to 9999: an empty value stops at end == columns,
    // "80x" leaves a rest, and an overflowing one comes back from strtol as an extreme value
    // outside the range.
    if (end != columns && *end == '\0' && value > 0 && value < 10000)
      return static_cast<std::size_t>(value);
  }
  return 80;
}

std::string BarLine(const std::string& phase, std::uint64_t done, std::uint64_t total,
                    double phaseSeconds, std::optional<double> secondsLeft, std::size_t width) {
  const std::size_t room = width > 1 ? width - 1 : 0;
  char percent[16];
  std::snprintf(percent, sizeof percent, " %3d %%", Percent(done, total));
  const std::string head = phase + percent;
  const std::string left = secondsLeft ? Seconds(*secondsLeft) + " left" : std::string();
  char bytes[64];
  std::snprintf(bytes, sizeof bytes, "%llu/%llu bytes", static_cast<unsigned long long>(done),
                static_cast<unsigned long long>(total));
  std::string times = Seconds(phaseSeconds);
  if (!left.empty())
    times += ", " + left;

  // The fullest form that fits: the bar as long as the room allows (at least 10 columns) with
  // all fields, then with the time left only, then the time left without the bar.
  const std::vector<std::string> tails = {
      std::string("  ") + bytes + "  " + times,
      left.empty() ? "  " + times : "  " + left,
  };
  // For "verifying" at 12288 of 30720 bytes, 1.6 s gone and 2.4 s left, head takes 15 columns and
  // the full tail 38, so fixed is 54. At width 80 the room is 79 and the bar gets 79 - 54 - 2 = 23
  // columns. With room below 66 the shorter tail is tried.
  for (const std::string& tail : tails) {
    const std::size_t fixed = head.size() + 1 + tail.size();
    if (fixed + kShortestBar + 2 <= room) {
      const std::size_t bar = std::min(kLongestBar, room - fixed - 2);
      return head + " " + Gauge(done, total, bar) + tail;
    }
  }
  for (const std::string& tail : {left.empty() ? std::string() : "  " + left, std::string()}) {
    if (head.size() + tail.size() <= room)
      return head + tail;
  }
  // Narrower than the phase's name: as much of the line as fits, the percentage first.
  std::string shortest = std::string(percent) + " " + phase;
  shortest.erase(0, shortest.find_first_not_of(' '));
  return shortest.substr(0, room);
}

ProgressDisplay::ProgressDisplay(ProgressForm form, Output output, Clock clock)
    : form_(form), output_(std::move(output)), clock_(std::move(clock)) {}

// The work still to come at the pace of the work done: the running phase's own once it has
// done some (its exchanges may cost the host or the device more or less than the bus's frames
// say), the phases to come at the pace of the whole transfer so far.
std::optional<double> ProgressDisplay::SecondsLeft(TimePoint now, const TransferWork& work) const {
  const std::uint64_t done = std::min(work.done, work.total);
  // Without work since the transfer's first report there is no pace to measure, and the division
  // below would be by zero.
  if (done <= transferStartWork_)
    return std::nullopt;
  const double elapsed = std::chrono::duration<double>(now - transferStart_).count();
  const double pace = elapsed / static_cast<double>(done - transferStartWork_);
  const double phaseElapsed = std::chrono::duration<double>(now - phaseStart_).count();
  const double phasePace = done > phaseStartWork_ && phaseElapsed > 0
                               ? phaseElapsed / static_cast<double>(done - phaseStartWork_)
                               : pace;
  // std::clamp needs its lower bound not above the upper one, which the cap on done ensures.
  const std::uint64_t phaseEnd = std::clamp(work.phaseEnd, done, work.total);
  // Example: 100 of 200 units done in 10 s, the phase begun at 7 s with 40 units and ending at
  // 160. The phase's pace is 3 / 60 = 0.05 s and the transfer's 0.1 s, so 60 * 0.05 + 40 * 0.1 = 7
  // s are left.
  return phasePace * static_cast<double>(phaseEnd - done) +
         pace * static_cast<double>(work.total - phaseEnd);
}

void ProgressDisplay::PutLine(const std::string& phase, std::uint64_t done, std::uint64_t total,
                              double seconds, std::optional<double> secondsLeft) {
  char text[200];
  if (form_ == ProgressForm::JsonLines) {
    char left[48] = "";
    if (secondsLeft)
      std::snprintf(left, sizeof left, ",\"seconds_left\":%.3f", *secondsLeft);
    std::snprintf(text, sizeof text,
                  "{\"progress\":{\"phase\":%s,\"percent\":%d,\"bytes_done\":%llu,"
                  "\"bytes_total\":%llu,\"seconds\":%.3f%s}}",
                  JsonString(phase).c_str(), Percent(done, total),
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                  seconds, left);
  } else {
    const std::string left = secondsLeft ? ", " + Seconds(*secondsLeft) + " left" : std::string();
    std::snprintf(text, sizeof text, "%s %d %% (%llu of %llu bytes, %s%s)", phase.c_str(),
                  Percent(done, total), static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total), Seconds(seconds).c_str(), left.c_str());
  }
  output_.line(text);
}

void ProgressDisplay::Report(const std::string& phase, std::uint64_t done, std::uint64_t total,
                             const TransferWork& work) {
  if (form_ == ProgressForm::None)
    return;
  const auto now = clock_();
  const bool lines = form_ == ProgressForm::Lines || form_ == ProgressForm::JsonLines;
  const bool newTransfer = !running_;
  if (newTransfer) {
    running_ = true;
    transferStart_ = now;
    transferStartWork_ = work.done;
  } else if (phase_ != phase && lines && lastTenth_ < 10) {
    // The phase before has ended: its last line says so.
    PutLine(phase_, total_, total_, std::chrono::duration<double>(now - phaseStart_).count(),
            SecondsLeft(now, work));
  }
  // Runs after the old phase's closing line, which still needs the old phase_, total_ and
  // phaseStart_. The -1 lets a phase at 0 % write its first line.
  if (newTransfer || phase_ != phase) {
    phase_ = phase;
    phaseStart_ = now;
    phaseStartWork_ = work.done;
    lastTenth_ = -1;
  }
  total_ = total;
  done_ = std::min(done, total);
  const double seconds = std::chrono::duration<double>(now - phaseStart_).count();
  const std::optional<double> left = SecondsLeft(now, work);

  if (lines) {
    // The phase's start, then each 10 % step it reaches (its end among them).
    const int tenth = Percent(done_, total) / 10;
    // A jump from 12 % to 47 % writes one line, not one for every step passed; a report within the
    // same tenth writes none.
    if (tenth > lastTenth_) {
      lastTenth_ = tenth;
      PutLine(phase, done_, total, seconds, left);
    }
    return;
  }
  const bool end = done_ == total;
  // The interval holds back a redraw only while a bar is on the screen: the end is always drawn,
  // and so is the first report after Clear.
  if (lastDraw_ && drawn_ && !end && now - *lastDraw_ < kRedrawInterval)
    return;
  // The escape sequence erases what a longer previous line left to the right of this one.
  output_.write("\r" + BarLine(phase, done_, total, seconds, left, output_.width()) + "\x1b[K");
  lastDraw_ = now;
  drawn_ = true;
}

void ProgressDisplay::Clear() {
  if (form_ != ProgressForm::Bar || !drawn_)
    return;
  output_.write("\r\x1b[K");
  drawn_ = false;
}

void ProgressDisplay::Finish(bool complete) {
  const bool lines = form_ == ProgressForm::Lines || form_ == ProgressForm::JsonLines;
  // Nothing is added when the 100 % line is already out, or when no transfer is running, as on a
  // second Finish.
  if (complete && lines && running_ && lastTenth_ < 10) {
    PutLine(phase_, total_, total_, std::chrono::duration<double>(clock_() - phaseStart_).count(),
            0.0);
  }
  Clear();
  running_ = false;
  phase_.clear();
  lastTenth_ = -1;
  lastDraw_.reset();
}

}  // namespace vantro::cli
