// The terminal's progress bar: what one line shows, that it is drawn at most ten times a
// second however often the operation reports, and that it is only there on a terminal.
#include "cli/progress_bar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli/output_sink.h"
#include "cli/terminal_reporter.h"

namespace vantro::cli {
namespace {

using std::chrono::milliseconds;

std::string Contents(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  int c = 0;
  while ((c = std::fgetc(file)) != EOF)
    text += static_cast<char>(c);
  return text;
}

// A clock that the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  ProgressBar::Clock Function() {
    return [this] { return now; };
  }
};

TEST(ProgressBar, ShowsPercentageBytesElapsedAndRemainingTime) {
  std::FILE* terminal = std::tmpfile();
  ManualClock clock;
  ProgressBar bar(terminal, clock.Function());
  bar.Start();
  clock.now += milliseconds(1500);
  bar.Update(7680, 30720);
  EXPECT_EQ(Contents(terminal),
            "\r[#######.......................]  25%  7680/30720 bytes  1.5 s elapsed, 4.5 s "
            "left\x1b[K");
  bar.Finish();
  EXPECT_EQ(Contents(terminal).substr(Contents(terminal).size() - 4), "\r\x1b[K");
  std::fclose(terminal);
}

TEST(ProgressBar, RedrawsAtMostTenTimesASecond) {
  std::FILE* terminal = std::tmpfile();
  ManualClock clock;
  ProgressBar bar(terminal, clock.Function());
  bar.Start();
  // 4,000 reports over two seconds, one every half millisecond.
  for (int i = 0; i < 4000; ++i) {
    bar.Update(static_cast<std::uint64_t>(i), 4000);
    clock.now += std::chrono::microseconds(500);
  }
  EXPECT_GE(bar.redraws(), 20u);
  EXPECT_LE(bar.redraws(), 21u);  // the first at 0 s, then one per 100 ms
  std::fclose(terminal);
}

TEST(ProgressBar, AppearsOnlyWhenStandardErrorIsATerminal) {
  for (const bool terminal : {false, true}) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    SharedStreams streams(out, err);
    OutputSink sink(streams, OutputModes{}, std::nullopt, terminal);
    TerminalReporter reporter(
        sink, [](std::chrono::milliseconds) {}, nullptr);
    reporter.Progress(Phase::Verify, 0, 100, 0, false);  // the transfer starts
    reporter.Progress(Phase::Verify, 0, 100, 6, false);
    reporter.AppendLogLine("check for correctnes");
    reporter.Progress(Phase::Done, 0, 100, 0, false);
    EXPECT_EQ(Contents(out), "check for correctnes\n");
    // On a terminal the bar makes room for the log line and goes at the end.
    EXPECT_EQ(Contents(err), terminal
                                 ? "\r[..............................]   0%  0/100 bytes  0.0 s "
                                   "elapsed\x1b[K\r\x1b[K"
                                 : "");
    std::fclose(out);
    std::fclose(err);
  }
}

}  // namespace
}  // namespace vantro::cli
