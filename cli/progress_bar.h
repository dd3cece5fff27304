// The gauge of a terminal: one line on standard error, redrawn in place, with the percentage,
// the bytes done of the total, the time elapsed and an estimate of the time left. It is drawn
// at most ten times a second, however often the operation reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>

namespace vantro::cli {

class ProgressBar {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kRedrawInterval{100};

  explicit ProgressBar(std::FILE* terminal, Clock clock = std::chrono::steady_clock::now);

  // A transfer starts: its elapsed time counts from now.
  void Start();
  void Update(std::uint64_t bytesDone, std::uint64_t bytesTotal);
  // Removes the line, so that other output can take its place; the next update draws it anew.
  void Clear();
  // The transfer has ended: the line goes.
  void Finish();

  std::size_t redraws() const { return redraws_; }

 private:
  void Draw(std::uint64_t bytesDone, std::uint64_t bytesTotal,
            std::chrono::steady_clock::time_point now);

  std::FILE* terminal_;
  Clock clock_;
  bool running_ = false;
  bool drawn_ = false;
  bool everDrawn_ = false;
  std::chrono::steady_clock::time_point start_{};
  std::chrono::steady_clock::time_point lastDraw_{};
  std::size_t redraws_ = 0;
};

}  // namespace vantro::cli
