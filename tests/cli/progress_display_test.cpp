// The progress display: a bar that fits the terminal whatever its width, a phase's own
// percentage with the whole command's time left, and the line and JSON-line forms for logs.
#include "cli/progress_display.h"
#include "tests/support/scratch_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/output_sink.h"
#include "cli/terminal_reporter.h"

namespace vantro::cli {
namespace {

using namespace std::chrono_literals;

// The work of an upload in the tests below: 5 frames for each 64-byte block written, 4 for
// each 64 bytes read back.
TransferWork UploadWork(std::uint64_t total, std::uint64_t written, std::uint64_t verified) {
  // Whole blocks are counted by integer division before the multiplication, so totals here are
  // multiples of 64. For 30720 bytes that is 480 blocks: writing ends at 2400 frames and the whole
  // upload at 4320.
  const std::uint64_t writeEnd = total / 64 * 5;
  const std::uint64_t end = writeEnd + total / 64 * 4;
  const std::uint64_t done = written / 64 * 5 + verified / 64 * 4;
  // The three values are the work done, where the current phase ends and where the transfer ends.
  // While blocks are still being written the phase ends at `writeEnd`. Once `written` reaches
  // `total`, or something has been read back, it ends with the transfer. With 6400 bytes, 3200
  // written gives {250, 500, 900} and 3200 read back gives {700, 900, 900}.
  return {done, verified == 0 && written < total ? writeEnd : end, end};
}

// Stands in for the terminal and the clock: it collects what a display writes, and a test sets
// `width` and `now` by hand between reports. Raw bar output goes to `written`, whole log lines to
// `lines`, so a test can tell which of the two ways a form used.
struct Screen {
  std::string written;
  std::vector<std::string> lines;
  std::size_t width = 80;
  std::chrono::steady_clock::time_point now{};

  // The callbacks hold `this`, so the Screen has to stay where it is and outlive the display. They
  // read `width` and `now` when called, which is why a change made after this call still reaches
  // the display.
  ProgressDisplay Display(ProgressForm form) {
    return ProgressDisplay(
        form,
        {[this](const std::string& text) { written += text; },
         [this](const std::string& line) { lines.push_back(line); }, [this] { return width; }},
        [this] { return now; });
  }
  // What each redraw left on the line (the text after each carriage return).
  std::vector<std::string> Redraws() const {
    std::vector<std::string> redraws;
    std::size_t start = 0;
    // Each carriage return opens one redraw, which runs up to the next one or to the end of the
    // text. The bar's final erase counts too and gives an empty string, so after a bar is finished
    // the last entry is empty.
    while ((start = written.find('\r', start)) != std::string::npos) {
      const std::size_t end = written.find('\r', start + 1);
      std::string redraw =
          written.substr(start + 1, end == std::string::npos ? end : end - start - 1);
      // The erase sequence is three characters long, so the first one found has to sit exactly at
      // size - 3. Text after it, or a second sequence, fails the expectation.
      const std::size_t erase = redraw.find("\x1b[K");
      EXPECT_EQ(erase, redraw.size() - 3) << "a redraw ends in erasing the rest of the line";
      redraws.push_back(redraw.substr(0, erase));
      // Steps past this carriage return, or the search would find the same one again and the loop
      // would not end.
      start = start + 1;
    }
    return redraws;
  }
};

// An emulated upload of 30720 bytes: 1 ms per frame of work, reported every 64 bytes.
void RunUpload(ProgressDisplay& display, Screen& screen, std::uint64_t total = 30720) {
  // Both 0 and `total` are reported, so 30720 bytes make 481 reports. The clock moves after each
  // report by 5 ms, the cost of one block's 5 frames, so the work done and the time passed agree
  // at every report.
  for (std::uint64_t done = 0; done <= total; done += 64) {
    display.Report("erasing and writing", done, total, UploadWork(total, done, 0));
    screen.now += 5ms;
  }
  // The read-back begins 5 ms after the last writing report, since the loop above also moves the
  // clock after that one. Its 4 ms steps match the 4 frames per block, which keeps the pace at 1
  // ms a frame across both phases.
  for (std::uint64_t done = 0; done <= total; done += 64) {
    display.Report("verifying", done, total, UploadWork(total, total, done));
    screen.now += 4ms;
  }
  display.Finish(true);
}

TEST(ProgressDisplayTest, TheBarNeverWritesMoreThanTheTerminalIsWide) {
  for (const std::size_t width : {40u, 80u, 200u}) {
    SCOPED_TRACE(width);
    Screen screen;
    screen.width = width;
    ProgressDisplay display = screen.Display(ProgressForm::Bar);
    RunUpload(display, screen);
    const std::vector<std::string> redraws = screen.Redraws();
    // The run takes 481 x 5 ms + 481 x 4 ms = 4329 ms on the emulated clock, enough for well over
    // ten redraws at one per 100 ms. Without this check, an empty list would let the loop below
    // pass with nothing looked at.
    ASSERT_GT(redraws.size(), 10u);
    bool sawWriting = false;
    bool sawVerifying = false;
    for (const std::string& redraw : redraws) {
      // Strictly less: a line exactly as wide as the terminal fails, so the last column stays
      // free.
      EXPECT_LT(redraw.size(), width) << redraw;
      EXPECT_EQ(redraw.find('\n'), std::string::npos);
      // The space after the name makes this match the full phase name, so a shortened one does not
      // count, even at 40 columns.
      sawWriting = sawWriting || redraw.starts_with("erasing and writing ");
      sawVerifying = sawVerifying || redraw.starts_with("verifying ");
    }
    EXPECT_TRUE(sawWriting);
    EXPECT_TRUE(sawVerifying);
    EXPECT_EQ(screen.written.find('\n'), std::string::npos);
    // The bar goes at the end.
    EXPECT_TRUE(screen.written.ends_with("\r\x1b[K"));
  }
}

TEST(ProgressDisplayTest, ShortensThenDropsFieldsAsTheWidthShrinks) {
  // The limit is width - 1 columns. At 200 the bar stops at 30 cells. At 80 the other fields take
  // 54 columns and the brackets 2, which leaves 23 cells. At 60 that would leave 3, so the bytes
  // and elapsed time go and the bar gets 29. At 40 there would be room for 9 cells beside the time
  // left, and the bar goes as well. At 12 the percentage comes first and the name is cut to fit.
  // Filled cells round down: 40 % of 23 is 9.2, drawn as 9.
  const struct {
    std::size_t width;
    std::string line;
  } cases[] = {
      {200,
       "verifying  40 % [############..................]  12288/30720 bytes  1.6 s, 2.4 s "
       "left"},
      {80, "verifying  40 % [#########..............]  12288/30720 bytes  1.6 s, 2.4 s left"},
      {60, "verifying  40 % [###########..................]  2.4 s left"},
      {40, "verifying  40 %  2.4 s left"},
      {20, "verifying  40 %"},
      {12, "40 % verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    // The numbers agree with each other: 12288 of 30720 is 40 %, and 1.6 s for 40 % leaves 2.4 s
    // for the other 60 %.
    const std::string line = BarLine("verifying", 12288, 30720, 1.6, 2.4, c.width);
    EXPECT_EQ(line, c.line);
    EXPECT_LT(line.size(), c.width);
  }
  // Before anything is done there is no time left to tell.
  EXPECT_EQ(BarLine("reading", 0, 1024, 0, std::nullopt, 80),
            "reading   0 % [..............................]  0/1024 bytes  0.0 s");
}

TEST(ProgressDisplayTest, ReadsTheWidthAtEveryRedraw) {
  Screen screen;
  ProgressDisplay display = screen.Display(ProgressForm::Bar);
  display.Report("verifying", 0, 30720, UploadWork(30720, 30720, 0));
  // More than the 100 ms between redraws, so the next report is sure to be drawn. The same holds
  // for the second step below.
  screen.now += 200ms;
  display.Report("verifying", 1024, 30720, UploadWork(30720, 30720, 1024));
  screen.width = 40;  // the window was made narrower
  screen.now += 200ms;
  display.Report("verifying", 2048, 30720, UploadWork(30720, 30720, 2048));
  const std::vector<std::string> redraws = screen.Redraws();
  // One redraw per report. Finish is not called, because its erase would count as a fourth.
  ASSERT_EQ(redraws.size(), 3u);
  EXPECT_GT(redraws[1].size(), 40u);
  EXPECT_LT(redraws[2].size(), 40u);
}

TEST(ProgressDisplayTest, EachPhaseHasItsPercentageAndTheTimeLeftIsTheTransfers) {
  Screen screen;
  // The longest line here takes 96 columns, so the default width of 80 would shorten the bar.
  screen.width = 200;
  ProgressDisplay display = screen.Display(ProgressForm::Bar);
  // 1000 frames of writing, then 500 of reading. Half the writing after 1 s: 2 ms a frame,
  // for the rest of the writing and for the reading.
  display.Report("erasing and writing", 0, 30720, {0, 1000, 1500});
  // 500 frames in 1 s is 2 ms a frame, and 1000 of the 1500 frames are still to come: 2.0 s left,
  // though the phase itself needs 1 s more.
  screen.now += 1000ms;
  display.Report("erasing and writing", 15360, 30720, {500, 1000, 1500});
  EXPECT_EQ(screen.Redraws().back(),
            "erasing and writing  50 % [###############...............]  15360/30720 bytes  "
            "1.0 s, 2.0 s left");
  // The read-back starts at 0 % of its own, and the time left goes on from where it was;
  // then the read-back's own pace, here 1 ms a frame, gives its time left.
  screen.now += 1000ms;
  display.Report("erasing and writing", 30720, 30720, {1000, 1000, 1500});
  // Comes at the same instant as the report before it, so it is not drawn and the last redraw is
  // still the finished writing. It still counts as the start of the phase: the 0.2 s shown below
  // is measured from here.
  display.Report("verifying", 0, 30720, {1000, 1500, 1500});
  EXPECT_EQ(screen.Redraws().back(),
            "erasing and writing 100 % [##############################]  30720/30720 bytes  "
            "2.0 s, 1.0 s left");
  // The read-back has then done 200 of its own 500 frames, which is 40 %, in 0.2 s. At 1 ms a
  // frame the other 300 take 0.3 s. The writing's 2 ms a frame would have given 0.6 s.
  screen.now += 200ms;
  display.Report("verifying", 12288, 30720, {1200, 1500, 1500});
  EXPECT_EQ(screen.Redraws().back(),
            "verifying  40 % [############..................]  12288/30720 bytes  0.2 s, 0.3 s "
            "left");
}

TEST(ProgressDisplayTest, LinesWriteEachPhaseAndEveryTenPercent) {
  Screen screen;
  ProgressDisplay display = screen.Display(ProgressForm::Lines);
  // 6400 bytes are 100 blocks, so each report moves the phase on by 1 %. Of the 101 reports in a
  // phase, 11 become lines. At 50 % of the writing, 250 of the 900 frames are done in 0.25 s, and
  // the 650 left are shown as 0.7 s.
  RunUpload(display, screen, 6400);
  // 500 frames of writing and 400 of reading at 1 ms each: the time left of the whole upload.
  const std::vector<std::string> expected = {
      "erasing and writing 0 % (0 of 6400 bytes, 0.0 s)",
      "erasing and writing 10 % (640 of 6400 bytes, 0.1 s, 0.9 s left)",
      "erasing and writing 20 % (1280 of 6400 bytes, 0.1 s, 0.8 s left)",
      "erasing and writing 30 % (1920 of 6400 bytes, 0.1 s, 0.8 s left)",
      "erasing and writing 40 % (2560 of 6400 bytes, 0.2 s, 0.7 s left)",
      "erasing and writing 50 % (3200 of 6400 bytes, 0.2 s, 0.7 s left)",
      "erasing and writing 60 % (3840 of 6400 bytes, 0.3 s, 0.6 s left)",
      "erasing and writing 70 % (4480 of 6400 bytes, 0.3 s, 0.6 s left)",
      "erasing and writing 80 % (5120 of 6400 bytes, 0.4 s, 0.5 s left)",
      "erasing and writing 90 % (5760 of 6400 bytes, 0.5 s, 0.5 s left)",
      "erasing and writing 100 % (6400 of 6400 bytes, 0.5 s, 0.4 s left)",
      "verifying 0 % (0 of 6400 bytes, 0.0 s, 0.4 s left)",
      "verifying 10 % (640 of 6400 bytes, 0.0 s, 0.4 s left)",
      "verifying 20 % (1280 of 6400 bytes, 0.1 s, 0.3 s left)",
      "verifying 30 % (1920 of 6400 bytes, 0.1 s, 0.3 s left)",
      "verifying 40 % (2560 of 6400 bytes, 0.2 s, 0.2 s left)",
      "verifying 50 % (3200 of 6400 bytes, 0.2 s, 0.2 s left)",
      "verifying 60 % (3840 of 6400 bytes, 0.2 s, 0.2 s left)",
      "verifying 70 % (4480 of 6400 bytes, 0.3 s, 0.1 s left)",
      "verifying 80 % (5120 of 6400 bytes, 0.3 s, 0.1 s left)",
      "verifying 90 % (5760 of 6400 bytes, 0.4 s, 0.0 s left)",
      "verifying 100 % (6400 of 6400 bytes, 0.4 s, 0.0 s left)",
  };
  // The exact list also shows that Finish adds no second 100 % line when the last report has
  // already given one.
  EXPECT_EQ(screen.lines, expected);
  EXPECT_EQ(screen.written, "");
}

TEST(ProgressDisplayTest, JsonLinesAreOneObjectEach) {
  Screen screen;
  ProgressDisplay display = screen.Display(ProgressForm::JsonLines);
  display.Report("reading", 0, 30720, {0, 1040, 1040});
  screen.now += 1600ms;
  // 416 of 1040 frames is 40 %. They took 1.6 s, so the remaining 624 need 2.4 s.
  display.Report("reading", 12288, 30720, {416, 1040, 1040});
  // No report reached 100 %, so Finish writes that line itself with the byte count raised to the
  // total. The clock has not moved since the last report, so `seconds` stays at 1.600.
  display.Finish(true);
  // The time left is there once some work is done; the end is said with nothing left.
  ASSERT_EQ(screen.lines.size(), 3u);
  EXPECT_EQ(screen.lines[0],
            "{\"progress\":{\"phase\":\"reading\",\"percent\":0,\"bytes_done\":0,"
            "\"bytes_total\":30720,\"seconds\":0.000}}");
  EXPECT_EQ(screen.lines[1],
            "{\"progress\":{\"phase\":\"reading\",\"percent\":40,\"bytes_done\":12288,"
            "\"bytes_total\":30720,\"seconds\":1.600,\"seconds_left\":2.400}}");
  EXPECT_EQ(screen.lines[2],
            "{\"progress\":{\"phase\":\"reading\",\"percent\":100,\"bytes_done\":30720,"
            "\"bytes_total\":30720,\"seconds\":1.600,\"seconds_left\":0.000}}");
}

TEST(ProgressDisplayTest, RedrawsAtMostTenTimesASecond) {
  Screen screen;
  ProgressDisplay display = screen.Display(ProgressForm::Bar);
  // 4,000 reports over two seconds, one every half millisecond.
  for (int i = 0; i < 4000; ++i) {
    display.Report("reading", static_cast<std::uint64_t>(i), 4000,
                   {static_cast<std::uint64_t>(i), 4000, 4000});
    screen.now += std::chrono::microseconds(500);
  }
  // The last report comes at 1999.5 ms, so redraws at 0, 100, up to 1900 ms make 20. Finish is
  // left out because its erase would be counted as a redraw.
  const std::size_t redraws = screen.Redraws().size();
  EXPECT_GE(redraws, 20u);
  EXPECT_LE(redraws, 21u);  // the first at 0 s, then one per 100 ms
}

TEST(ProgressDisplayTest, TheReporterDrawsTheBarOnlyWhereTheSinkHasOne) {
  // The same calls run with both forms, so the bar on standard error is the one thing that may
  // differ. The log line on standard output has to be the same.
  for (const ProgressForm form : {ProgressForm::None, ProgressForm::Bar}) {
    std::FILE* out = testing::ScratchFile();
    std::FILE* err = testing::ScratchFile();
    SharedStreams streams(out, err);
    std::chrono::steady_clock::time_point now{};
    OutputSink sink(
        streams, OutputModes{}, std::nullopt, form, [&now] { return now; },
        [] { return std::size_t{60}; });
    TerminalReporter reporter(
        sink, [](std::chrono::milliseconds) {}, nullptr);
    reporter.Progress({Phase::Verify, 0, 100, 0, false, {0, 14, 14}});  // the transfer starts
    // The clock stands still and no further report follows, so the bar is not drawn again after
    // this line. The expected text has one drawing and one erase: the line is not erased a second
    // time at the end.
    reporter.AppendLogLine("check for correctnes");
    reporter.Finished();
    EXPECT_EQ(testing::ScratchText(out), "check for correctnes\n");
    // The bar makes room for the log line and goes at the end.
    EXPECT_EQ(testing::ScratchText(err),
              form == ProgressForm::Bar
                  ? "\rverifying   0 % [.....................]  0/100 bytes  0.0 s\x1b[K\r\x1b[K"
                  : "");
    std::fclose(out);
    std::fclose(err);
  }
}

// The lines say a transfer's end where it went through all its exchanges, whatever they found:
// a verification with differences did, a stop or a read without its reply did not.
TEST(ProgressDisplayTest, TheLinesSayTheEndOfATransferThatWentThrough) {
  TransferFailure differences;
  differences.differences = 3;
  TransferFailure stopped;
  stopped.stopped = true;
  TransferFailure noReply;
  noReply.failedAddress = 0x0840;
  // No failure means that the transfer ends through Finished, the others through Failed. Each
  // failure sets a single field, so a row shows what that field alone does to the last line.
  const struct {
    const char* name;
    std::optional<TransferFailure> failure;
    bool endSaid;
  } cases[] = {
      {"finished", std::nullopt, true},
      {"differences", differences, true},
      {"stopped", stopped, false},
      {"no reply", noReply, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* out = testing::ScratchFile();
    std::FILE* err = testing::ScratchFile();
    SharedStreams streams(out, err);
    std::chrono::steady_clock::time_point now{};
    OutputSink sink(
        streams, OutputModes{}, std::nullopt, ProgressForm::Lines, [&now] { return now; },
        [] { return std::size_t{80}; });
    TerminalReporter reporter(
        sink, [](std::chrono::milliseconds) {}, nullptr);
    reporter.Progress({Phase::Verify, 0, 128, 0, false, {0, 16, 16}});
    now += 800ms;
    // Going straight from 0 to 50 % gives one line, not one for each ten percent passed. Half the
    // work took 0.8 s, so 0.8 s is left.
    reporter.Progress({Phase::Verify, 64, 128, 50, false, {8, 16, 16}});
    if (c.failure)
      reporter.Failed(*c.failure);
    else
      reporter.Finished();
    const std::string lines =
        "verifying 0 % (0 of 128 bytes, 0.0 s)\nverifying 50 % (64 of 128 bytes, 0.8 s, 0.8 s "
        "left)\n";
    // Compares the whole of standard error, so Failed may add nothing there but the 100 % line.
    // That line repeats 0.8 s elapsed, as the clock has not moved since the last report.
    EXPECT_EQ(
        testing::ScratchText(err),
        c.endSaid ? lines + "verifying 100 % (128 of 128 bytes, 0.8 s, 0.0 s left)\n" : lines);
    std::fclose(out);
    std::fclose(err);
  }
}

TEST(ProgressDisplayTest, ChoiceOfTheForm) {
  // With "auto", a bar needs a terminal, and `quiet` turns it off. `all` changes it to lines, and
  // `json` makes those JSON lines. An option given by name works without a terminal, but "bar"
  // together with `all` is an error.
  const struct {
    const char* option;
    bool terminal, all, json, quiet;
    ProgressForm form;
    bool error;
  } cases[] = {
      {"auto", true, false, false, false, ProgressForm::Bar, false},
      {"auto", false, false, false, false, ProgressForm::None, false},
      {"auto", true, false, false, true, ProgressForm::None, false},
      {"auto", true, true, false, false, ProgressForm::Lines, false},
      {"auto", true, true, true, false, ProgressForm::JsonLines, false},
      {"auto", false, true, false, false, ProgressForm::None, false},
      {"bar", false, false, false, false, ProgressForm::Bar, false},
      {"bar", true, true, false, false, ProgressForm::None, true},
      {"lines", false, false, false, false, ProgressForm::Lines, false},
      {"lines", false, true, true, false, ProgressForm::JsonLines, false},
      {"none", true, false, false, false, ProgressForm::None, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + (c.terminal ? " terminal" : "") + (c.all ? " all" : "") +
                 (c.json ? " json" : "") + (c.quiet ? " quiet" : ""));
    const ProgressChoice choice = ChooseProgressForm(c.option, c.terminal, c.all, c.json, c.quiet);
    // The form is compared in the error row as well: a refused choice comes back as None, so no
    // bar is drawn from it.
    EXPECT_EQ(choice.form, c.form);
    EXPECT_EQ(choice.error.has_value(), c.error);
  }
}

}  // namespace
}  // namespace vantro::cli
