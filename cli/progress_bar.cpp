/*
 * Draws a gauge on one terminal line by returning to its start and writing over it. Start sets the
 * time base and lets Update draw, Clear takes the line away while the transfer goes on, and Finish
 * also makes later updates do nothing until the next Start.
 */
#include "cli/progress_bar.h"

#include <string>

namespace vantro::cli {
namespace {

constexpr int kBarWidth = 30;

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

}  // namespace

ProgressBar::ProgressBar(std::FILE* terminal, Clock clock)
    : terminal_(terminal), clock_(std::move(clock)) {}

void ProgressBar::Start() {
  start_ = clock_();
  running_ = true;
  everDrawn_ = false;
}

void ProgressBar::Update(std::uint64_t bytesDone, std::uint64_t bytesTotal) {
  if (!running_ || bytesTotal == 0)
    return;
  const auto now = clock_();
  // everDrawn_ stays set through Clear, so the interval counts from the last drawing even when the
  // line is gone. Start resets it, and a new transfer draws at once.
  if (everDrawn_ && now - lastDraw_ < kRedrawInterval)
    return;
  Draw(bytesDone, bytesTotal, now);
}

void ProgressBar::Draw(std::uint64_t bytesDone, std::uint64_t bytesTotal,
                       std::chrono::steady_clock::time_point now) {
  const double fraction = static_cast<double>(bytesDone) / static_cast<double>(bytesTotal);
  const int filled = static_cast<int>(fraction * kBarWidth);
  std::string line = "\r[";
  line.append(static_cast<std::size_t>(filled), '#');
  line.append(static_cast<std::size_t>(kBarWidth - filled), '.');
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, "] %3d%%  %llu/%llu bytes  ",
                static_cast<int>(fraction * 100), static_cast<unsigned long long>(bytesDone),
                static_cast<unsigned long long>(bytesTotal));
  line += numbers;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  line += Seconds(elapsed) + " elapsed";
  if (bytesDone > 0) {
    // At 25 % after 10 s the estimate is 10 / 0.25 - 10 = 30 s. With no bytes done there is
    // nothing to divide by, so it is left out.
    line += ", " + Seconds(elapsed / fraction - elapsed) + " left";
  }
  line += "\x1b[K";  // the rest of an earlier, longer line
  std::fputs(line.c_str(), terminal_);
  std::fflush(terminal_);
  lastDraw_ = now;
  drawn_ = true;
  everDrawn_ = true;
  ++redraws_;
}

void ProgressBar::Clear() {
  if (!drawn_)
    return;
  std::fputs("\r\x1b[K", terminal_);
  std::fflush(terminal_);
  drawn_ = false;
}

void ProgressBar::Finish() {
  Clear();
  running_ = false;
}

}  // namespace vantro::cli
