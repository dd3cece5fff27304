// The station window's handlers without Qt, over a recording port: a job opens only when it
// checks clean and starts only when it still does; the tiles' states from arrival to PASS,
// FAIL and SKIPPED with the next step; the tally; the scan field's label for the next board or
// a chosen one; the operator in the record; closing during a flash waits for the safe point.
#include "ui/station_handlers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/sha256.h"

namespace vantro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives StationHandlers as the station would, with job, board, scan and close events, and reads
// back what the handlers told the window. RecordingPort stands in for that window: it keeps the
// latest header and the latest view of each tile, and answers the closing question with a preset
// value. Board events carry a place such as "1-4.2", which is the key of the tile from start to
// end. The clock is a plain variable that tests move by hand, so the tally's rate is exact.
class RecordingPort : public StationPort {
 public:
  void ShowTile(const TileView& tile) override { tiles[tile.place] = tile; }
  void ShowHeader(const HeaderView& shown) override { header = shown; }
  bool AskToStopAndClose(std::size_t boards) override {
    asked.push_back(boards);
    return answer;
  }
  void Close() override { ++closed; }

  std::map<std::string, TileView> tiles;
  HeaderView header;
  std::vector<std::size_t> asked;
  bool answer = false;
  int closed = 0;
};

// Written to blink.hex and also hashed for the job's "sha256", so file and job agree until a test
// rewrites the file.
constexpr const char* kFirmware = ":020800001234B0\n:00000001FF\n";

class StationHandlersTest : public ::testing::Test {
 protected:
  // The handlers read the time through this lambda, so changing `now` moves their clock.
  StationHandlersTest() : handlers(port, [this] { return now; }) {
    // The process id keeps test processes that run at the same time out of each other's folder;
    // leftovers under a reused id are removed first.
    folder = fs::temp_directory_path() / ("vantro-station-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    Write("blink.hex", kFirmware);
  }
  ~StationHandlersTest() override { fs::remove_all(folder); }
  std::string Write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned. Binary mode keeps the bytes equal to the text that is hashed.
    std::ofstream(folder / name, std::ios::binary) << text;
    return (folder / name).string();
  }
  // `more` goes in after the last fixed field, so it must be empty or start with a comma. The
  // firmware is named without a folder and is found next to the job file.
  std::string Job(const std::string& more = R"(,"serial":"0x7FF0:1000:10","target":"4455")") {
    return Write("line.vantro-job", std::string(R"({"name":"blink v3","firmware":"blink.hex",)") +
                                        R"("sha256":")" + Sha256Hex(kFirmware) +
                                        R"(","log":"boards.jsonl","station":"bench 2")" + more +
                                        "}");
  }
  // at() throws for a place that was never shown, so a missing tile fails the test instead of
  // reading as an empty one.
  const TileView& TileAt(const std::string& place) { return port.tiles.at(place); }

  // Declared before the handlers, as is the port, because the handlers show a header as soon as
  // they are constructed.
  std::chrono::steady_clock::time_point now{};
  RecordingPort port;
  StationHandlers handlers;
  fs::path folder;
};

TEST_F(StationHandlersTest, AJobOpensForStartOnlyWhenItChecksClean) {
  // Nothing has been called yet: this header comes from the constructor.
  EXPECT_EQ(port.header.problem, "no job open");
  EXPECT_FALSE(port.header.buttonEnabled);

  const std::string malformed = Write("bad.vantro-job", R"({"name":"x"})");
  EXPECT_FALSE(handlers.OpenJob(malformed));
  EXPECT_EQ(port.header.problem,
            malformed + R"(: "firmware": missing (a job needs name, firmware, sha256 and log))");
  EXPECT_FALSE(port.header.buttonEnabled);
  EXPECT_FALSE(handlers.Start());

  const std::string job = Job();
  ASSERT_TRUE(handlers.OpenJob(job));
  EXPECT_EQ(port.header.job, "blink v3");
  EXPECT_EQ(port.header.firmware, "blink.hex  " + Sha256Hex(kFirmware).substr(0, 8));
  EXPECT_EQ(port.header.target, "PIC18F4455");
  // The serials start at 1000 and go up in steps of 10 to the largest 32-bit number: (4294967295 -
  // 1000) / 10 is 429496629 whole steps, and with the first serial itself that makes 429496630.
  EXPECT_EQ(port.header.serialsLeft, "#1000 on, 429496630 left");
  EXPECT_EQ(port.header.problem, "");
  EXPECT_EQ(port.header.button, "Start");
  EXPECT_TRUE(port.header.buttonEnabled);

  // The firmware changed after the job was opened: Start refuses it.
  Write("blink.hex", std::string(kFirmware) + "\n");
  // Start hashes the firmware again and does not rely on the check made by OpenJob, since the file
  // can change while the window waits.
  EXPECT_FALSE(handlers.Start());
  EXPECT_FALSE(handlers.running());
  EXPECT_EQ(port.header.problem, (folder / "blink.hex").string() +
                                     " is not the file this job names (SHA-256 " +
                                     Sha256Hex(std::string(kFirmware) + "\n") + ", expected " +
                                     Sha256Hex(kFirmware) + "); nothing was written");
  // After the refusal the button stays off, so the job has to be opened again before a start is
  // possible.
  EXPECT_FALSE(port.header.buttonEnabled);
  // Opened again once the file is back, it starts.
  Write("blink.hex", kFirmware);
  ASSERT_TRUE(handlers.OpenJob(job));
  EXPECT_TRUE(handlers.Start());
  EXPECT_EQ(port.header.button, "Stop");
  // No other job while this one runs.
  EXPECT_FALSE(handlers.OpenJob(malformed));
  // The refused open leaves the running job's header as it was.
  EXPECT_EQ(port.header.job, "blink v3");
}

TEST_F(StationHandlersTest, TilesGoFromFlashingToPassFailOrSkippedWithTheNextStepAndTheTally) {
  ASSERT_TRUE(handlers.OpenJob(Job()));
  ASSERT_TRUE(handlers.Start());
  handlers.BoardStarted("1-4.2");
  EXPECT_EQ(TileAt("1-4.2").word, "FLASHING");
  EXPECT_EQ(TileAt("1-4.2").state, TileState::Flashing);
  handlers.BoardProgress("1-4.2", Phase::Write, 42);
  EXPECT_EQ(TileAt("1-4.2").detail, "writing 42 %");
  EXPECT_EQ(TileAt("1-4.2").percent, 42);
  handlers.BoardProgress("1-4.2", Phase::Verify, 7);
  EXPECT_EQ(TileAt("1-4.2").detail, "verifying 7 %");
  handlers.BoardStarted("1-4.3");
  handlers.BoardStarted("1-4.4");
  EXPECT_EQ(handlers.BoardsInProgress(), 3u);

  // One hour after the start, so the rate in the tally equals the number of good boards.
  now += 1h;
  handlers.BoardEnded("1-4.2", BoardReport{BoardResult::Ok, 0, "OK", 1000, 5.42});
  EXPECT_EQ(TileAt("1-4.2").word, "PASS");
  // The serial comes from the report and 5.42 seconds are rounded to one decimal.
  EXPECT_EQ(TileAt("1-4.2").detail, "#1000  5.4 s");
  EXPECT_EQ(TileAt("1-4.2").nextStep, "unplug it");
  // Outside a flash the percentage is -1, which cannot be confused with a real 0 %.
  EXPECT_EQ(TileAt("1-4.2").percent, -1);
  // Only the text up to the first line break goes on the tile.
  handlers.BoardEnded("1-4.3", BoardReport{BoardResult::Failed, 1,
                                           "30720 bytes not verified; the firmware is not signed\n"
                                           "second line",
                                           1010, 6.0, true});
  EXPECT_EQ(TileAt("1-4.3").word, "FAIL");
  EXPECT_EQ(TileAt("1-4.3").detail, "30720 bytes not verified; the firmware is not signed");
  EXPECT_EQ(TileAt("1-4.3").nextStep, "unplug and set aside");
  handlers.BoardEnded("1-4.4", BoardReport{BoardResult::Skipped});
  EXPECT_EQ(TileAt("1-4.4").word, "SKIPPED");
  EXPECT_EQ(TileAt("1-4.4").detail, "runs application firmware");
  // The skipped board is in neither count, and the rate takes good boards only: 1 in one hour,
  // although two were flashed.
  EXPECT_EQ(port.header.tally, "1 ok, 1 failed; 1.0 boards per hour");

  // A board whose transfer failed is tried again.
  handlers.BoardStarted("1-4.3");
  handlers.BoardEnded("1-4.3", BoardReport{BoardResult::Failed, 3, "no bootloader answers"});
  EXPECT_EQ(TileAt("1-4.3").nextStep, "unplug and retry");
  handlers.BoardStarted("1-4.2");
  now += 1h;
  // Without a serial the tile shows the time alone. Two good boards in two hours keep the rate at
  // 1.0.
  handlers.BoardEnded("1-4.2", BoardReport{BoardResult::Ok, 0, "OK", std::nullopt, 5.0});
  EXPECT_EQ(TileAt("1-4.2").detail, "5.0 s");
  EXPECT_EQ(port.header.tally, "2 ok, 2 failed; 1.0 boards per hour");
  EXPECT_EQ(handlers.BoardsInProgress(), 0u);
}

TEST_F(StationHandlersTest, AScanLabelsTheNextBoardOrAChosenOneAndTheRecordNamesItAndTheOperator) {
  ASSERT_TRUE(handlers.OpenJob(Job()));
  ASSERT_TRUE(handlers.Start());
  handlers.SetOperator("  Ann (badge 17) ");
  handlers.Scan("   ");  // nothing scanned
  EXPECT_EQ(port.header.nextLabel, "");
  handlers.Scan("B-0001\r\n");
  handlers.Scan("B-0002");  // the later scan is the one meant
  EXPECT_EQ(port.header.nextLabel, "B-0002");
  // The first board to start uses up the waiting label, so the header's label is empty again and
  // the second board gets none.
  handlers.BoardStarted("emu-1");
  EXPECT_EQ(TileAt("emu-1").label, "B-0002");
  EXPECT_EQ(port.header.nextLabel, "");
  handlers.BoardStarted("emu-2");
  EXPECT_EQ(TileAt("emu-2").label, "");

  const RecordContext first = handlers.ContextFor("emu-1");
  EXPECT_EQ(first.label, "B-0002");
  EXPECT_EQ(first.operatorName, "Ann (badge 17)");
  EXPECT_EQ(first.jobName, "blink v3");
  std::ifstream in(folder / "line.vantro-job", std::ios::binary);
  const std::string jobText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The hash is taken over the job file's own bytes, so the record identifies the exact job and
  // not just its name.
  EXPECT_EQ(first.jobSha256, Sha256Hex(jobText));
  EXPECT_EQ(first.station, "bench 2");
  EXPECT_FALSE(first.lot);
  EXPECT_EQ(first.host, HostName());
  // In the record a board without a scan has no label at all, whereas its tile shows an empty
  // text.
  EXPECT_FALSE(handlers.ContextFor("emu-2").label);

  // A chosen tile whose board is being flashed takes the next scan; the next board does not.
  handlers.ChooseTile("emu-2");
  handlers.Scan("B-0003");
  EXPECT_EQ(TileAt("emu-2").label, "B-0003");
  EXPECT_EQ(handlers.ContextFor("emu-2").label, "B-0003");
  EXPECT_EQ(port.header.nextLabel, "");
  // A chosen tile that is done passes the scan to the next board.
  handlers.BoardEnded("emu-1", BoardReport{BoardResult::Ok});
  handlers.ChooseTile("emu-1");
  handlers.Scan("B-0004");
  // A finished board's label is not changed by a later scan; choosing its tile does not hold the
  // scan back from the next board.
  EXPECT_EQ(port.header.nextLabel, "B-0004");
}

TEST_F(StationHandlersTest, ClosingDuringAFlashAsksAndClosesOnceTheBoardsReachTheirSafePoint) {
  ASSERT_TRUE(handlers.OpenJob(Job()));
  // True lets the window close by itself; an open job alone is no reason to ask.
  EXPECT_TRUE(handlers.CloseRequested());  // nothing in progress: closes at once
  ASSERT_TRUE(handlers.Start());
  handlers.BoardStarted("emu-1");
  handlers.BoardStarted("emu-2");

  port.answer = false;
  EXPECT_FALSE(handlers.CloseRequested());
  // The question names the number of boards being flashed, so the operator knows what a stop would
  // affect.
  EXPECT_EQ(port.asked, std::vector<std::size_t>{2});
  EXPECT_FALSE(handlers.stopFlag().load());
  EXPECT_TRUE(handlers.running());

  port.answer = true;
  // Still false although the answer was yes: the window must stay until the boards are done, and
  // the handlers then close it through the port.
  EXPECT_FALSE(handlers.CloseRequested());
  EXPECT_TRUE(handlers.stopFlag().load());
  EXPECT_EQ(port.header.button, "Stopping");
  EXPECT_FALSE(port.header.buttonEnabled);
  handlers.BoardEnded("emu-1", BoardReport{BoardResult::Ok});
  EXPECT_EQ(port.closed, 0);
  handlers.BoardEnded("emu-2", BoardReport{BoardResult::Failed, 130, "stopped at a safe point"});
  // The last board to end triggers the close, whatever its result; it does not wait for
  // StationEnded.
  EXPECT_EQ(port.closed, 1);
  handlers.StationEnded();
  EXPECT_EQ(port.header.button, "Start");
}

TEST_F(StationHandlersTest, StopLetsTheBoardsInProgressEndAndThenOffersStartAgain) {
  // A job without serials and target: no serial text is shown, and the target reads "auto".
  ASSERT_TRUE(handlers.OpenJob(Job("")));
  EXPECT_EQ(port.header.serialsLeft, "");
  EXPECT_EQ(port.header.target, "auto");
  ASSERT_TRUE(handlers.Start());
  handlers.BoardStarted("emu-1");
  handlers.Stop();
  EXPECT_TRUE(handlers.stopFlag().load());
  EXPECT_TRUE(handlers.stopping());
  handlers.BoardEnded("emu-1", BoardReport{BoardResult::Failed, 130, "stopped"});
  handlers.StationEnded();
  EXPECT_FALSE(handlers.running());
  EXPECT_EQ(port.header.button, "Start");
  EXPECT_TRUE(port.header.buttonEnabled);
  // A stop by the button only ends the run; the window closes by itself after a confirmed close
  // request or a reached count.
  EXPECT_EQ(port.closed, 0);
  EXPECT_TRUE(handlers.Start());
  // A new start has to take the flag back, or the new run would already be stopping.
  EXPECT_FALSE(handlers.stopFlag().load());
}

// --count: the window closes once the station has ended with that many good boards, not when
// it ended short of them (Stop, or boards that failed).
TEST_F(StationHandlersTest, ACountClosesTheWindowOnceTheStationEndsWithThatManyGoodBoards) {
  handlers.SetCount(2);
  ASSERT_TRUE(handlers.OpenJob(Job()));
  ASSERT_TRUE(handlers.Start());
  handlers.BoardStarted("emu-1");
  handlers.BoardStarted("emu-2");
  handlers.BoardEnded("emu-1", BoardReport{BoardResult::Ok});
  // A failed board does not count towards the two, so it takes the second try of emu-2 to reach
  // them.
  handlers.BoardEnded("emu-2", BoardReport{BoardResult::Failed, 1, "no reply"});
  handlers.BoardStarted("emu-2");
  EXPECT_EQ(port.closed, 0);
  handlers.BoardEnded("emu-2", BoardReport{BoardResult::Ok});
  EXPECT_EQ(port.closed, 0);  // the station has not ended yet
  handlers.StationEnded();
  EXPECT_EQ(port.closed, 1);

  // The count starts afresh with each run: one good board here is short of two, even though the
  // first run had two. If the runs were added up, the window would close a second time.
  ASSERT_TRUE(handlers.Start());
  handlers.BoardStarted("emu-1");
  handlers.BoardEnded("emu-1", BoardReport{BoardResult::Ok});
  handlers.Stop();
  handlers.StationEnded();
  EXPECT_EQ(port.closed, 1);
  EXPECT_EQ(port.header.button, "Start");
}

}  // namespace
}  // namespace vantro
