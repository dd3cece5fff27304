#include "cli/progress_display.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cli/json.h"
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

int Percent(std::uint64_t done, std::uint64_t total) {
  return total == 0 ? 100 : static_cast<int>(std::min<std::uint64_t>(done, total) * 100 / total);
}

std::string Gauge(std::uint64_t done, std::uint64_t total, std::size_t width) {
  const std::size_t filled =
      total == 0 ? width
                 : static_cast<std::size_t>(std::min<std::uint64_t>(done, total) * width / total);
  return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
}

}  // namespace

ProgressChoice ChooseProgressForm(const std::string& option, bool errIsTerminal, bool all,
                                  bool json, bool quiet) {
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

void ProgressDisplay::Announce(std::vector<PlannedPhase> phases) {
  plan_.clear();
  for (PlannedPhase& phase : phases)
    plan_.push_back(Planned{std::move(phase), std::nullopt, 0});
  current_ = 0;
  running_ = false;
  commandStart_ = clock_();
}

void ProgressDisplay::Start(const std::string& phase, std::uint64_t total) {
  // The phase's place in the plan: the next of its name from the running one on.
  std::size_t index = running_ ? current_ + 1 : current_;
  while (index < plan_.size() && plan_[index].phase.name != phase)
    ++index;
  if (index >= plan_.size()) {
    plan_.push_back(Planned{PlannedPhase{phase}, std::nullopt, 0});
    index = plan_.size() - 1;
  }
  // The phases skipped over did not take place.
  for (std::size_t skipped = running_ ? current_ + 1 : current_; skipped < index; ++skipped)
    plan_[skipped].total = 0;
  current_ = index;
  plan_[index].total = total;
  plan_[index].done = 0;
  running_ = true;
  lastTenth_ = -1;
  const auto now = clock_();
  if (!commandStart_)
    commandStart_ = now;
  phaseStart_ = now;
}

// The exchanges still to come at the pace of those done: the running phase's own once it has
// done some (an upload's writes skip blank blocks, so its pace says little of the read-back),
// the phases to come at the pace of the whole command so far.
std::optional<double> ProgressDisplay::SecondsLeft(
    std::chrono::steady_clock::time_point now) const {
  double exchangesDone = 0;
  double currentDone = 0;
  double currentLeft = 0;
  double laterLeft = 0;
  std::uint64_t lastTotal = 0;
  for (std::size_t index = 0; index < plan_.size(); ++index) {
    const Planned& planned = plan_[index];
    const std::uint64_t total = planned.total.value_or(lastTotal);
    lastTotal = total;
    const double perExchange = std::max(planned.phase.bytesPerExchange, 1.0);
    const std::uint64_t done = index < current_ ? total : index == current_ ? planned.done : 0;
    const double left = static_cast<double>(total - std::min(done, total)) / perExchange;
    exchangesDone += static_cast<double>(done) / perExchange;
    if (index == current_) {
      currentDone = static_cast<double>(done) / perExchange;
      currentLeft = left;
    } else {
      laterLeft += left;
    }
  }
  if (exchangesDone <= 0 || !commandStart_)
    return std::nullopt;
  const double elapsed = std::chrono::duration<double>(now - *commandStart_).count();
  const double phaseElapsed = std::chrono::duration<double>(now - phaseStart_).count();
  const double pace = elapsed / exchangesDone;
  const double currentPace =
      currentDone > 0 && phaseElapsed > 0 ? phaseElapsed / currentDone : pace;
  return currentPace * currentLeft + pace * laterLeft;
}

void ProgressDisplay::PutLine(const std::string& phase, std::uint64_t done, std::uint64_t total,
                              double seconds) {
  char text[160];
  if (form_ == ProgressForm::JsonLines) {
    std::snprintf(text, sizeof text,
                  "{\"progress\":{\"phase\":%s,\"percent\":%d,\"bytes_done\":%llu,"
                  "\"bytes_total\":%llu,\"seconds\":%.3f}}",
                  JsonString(phase).c_str(), Percent(done, total),
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                  seconds);
  } else {
    std::snprintf(text, sizeof text, "%s %d %% (%llu of %llu bytes, %s)", phase.c_str(),
                  Percent(done, total), static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total), Seconds(seconds).c_str());
  }
  output_.line(text);
}

void ProgressDisplay::Report(const std::string& phase, std::uint64_t done, std::uint64_t total) {
  if (form_ == ProgressForm::None)
    return;
  if (running_ && plan_[current_].phase.name != phase &&
      (form_ == ProgressForm::Lines || form_ == ProgressForm::JsonLines) && lastTenth_ < 10) {
    // The phase before has ended: its last line says so.
    const Planned& before = plan_[current_];
    const std::uint64_t beforeTotal = before.total.value_or(0);
    PutLine(before.phase.name, beforeTotal, beforeTotal,
            std::chrono::duration<double>(clock_() - phaseStart_).count());
  }
  if (!running_ || plan_[current_].phase.name != phase)
    Start(phase, total);
  Planned& planned = plan_[current_];
  planned.total = total;
  planned.done = std::min(done, total);
  const auto now = clock_();
  const double seconds = std::chrono::duration<double>(now - phaseStart_).count();

  if (form_ == ProgressForm::Lines || form_ == ProgressForm::JsonLines) {
    // The phase's start, then each 10 % step it reaches (its end among them).
    const int tenth = Percent(planned.done, total) / 10;
    if (tenth > lastTenth_) {
      lastTenth_ = tenth;
      PutLine(phase, planned.done, total, seconds);
    }
    return;
  }
  const bool end = planned.done == total;
  if (lastDraw_ && drawn_ && !end && now - *lastDraw_ < kRedrawInterval)
    return;
  const std::string line =
      BarLine(phase, planned.done, total, seconds, SecondsLeft(now), output_.width());
  output_.write("\r" + line + "\x1b[K");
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
  if (complete && lines && running_ && lastTenth_ < 10) {
    const Planned& planned = plan_[current_];
    const std::uint64_t total = planned.total.value_or(0);
    PutLine(planned.phase.name, total, total,
            std::chrono::duration<double>(clock_() - phaseStart_).count());
  }
  Clear();
  running_ = false;
  plan_.clear();
  current_ = 0;
  commandStart_.reset();
  lastDraw_.reset();
}

}  // namespace vantro::cli
