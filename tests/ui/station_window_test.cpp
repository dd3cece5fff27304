// The real station window on the offscreen platform, over an emulated bench whose boards come
// and go: what its tiles and header say, read from their widgets, and the records it writes.
#include "ui/station_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/sha256.h"
#include "emulator/emulated_bench.h"
#include "tests/support/flat_json.h"
#include "tests/support/run_paths.h"
#include "ui/station_options.h"

namespace vantro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FlatObject;
using testing::ParseFlatObject;

// Reads in binary mode so that hashes taken of the result match the bytes on disk. A file that
// cannot be opened gives an empty string.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A string member of a record ("" for any other value).
std::string Member(const FlatObject& record, const std::string& key) {
  const auto found = record.find(key);
  // An absent key gets its own marker, so a failed comparison tells it apart from a member that is
  // not a string.
  if (found == record.end())
    return "<missing>";
  const auto* text = std::get_if<std::string>(&found->second);
  return text == nullptr ? std::string() : *text;
}

// Runs the window's events until the condition holds (the test's own time-out is ctest's).
template <typename Condition>
void RunUntil(Condition done) {
  // The condition is checked before any events are handled, so one that already holds returns at
  // once. The short real-time sleep keeps the loop from spinning while the window has nothing to
  // do.
  while (!done()) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(1ms);
  }
}

// Holds a bench, the source that exposes it to the window, and the window itself, next to a folder
// with a job and its firmware. Members are built in declaration order, so the window exists before
// the constructor body writes the files, and the destructor body removes the folder before the
// window is destroyed.
class StationWindowTest : public ::testing::Test {
 protected:
  StationWindowTest() {
    // The process id keeps test processes running side by side out of each other's folder;
    // remove_all clears what an earlier process with the same id may have left.
    folder = fs::temp_directory_path() / ("vantro-station-window-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    firmware = ReadText(VANTRO_SAMPLE_HEX);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything opens it.
    std::ofstream(folder / "blink.hex", std::ios::binary) << firmware;
    // The job carries the hash of the very bytes written above, so it opens as valid until a test
    // alters blink.hex. Its firmware and log names are relative to the folder.
    std::ofstream(folder / "line.vantro-job", std::ios::binary)
        << R"({"name":"blink line","firmware":"blink.hex","sha256":")" << Sha256Hex(firmware)
        << R"(","log":"boards.jsonl","serial":"0x7FF0:1000","station":"bench 2","lot":"L-9"})";
  }
  ~StationWindowTest() override { fs::remove_all(folder); }

  // Two places, one board each; the board at emu-2 gives back a changed byte on every read of
  // its flash: --emulated-fault emu-2=changed.
  void PlugTwoBoards() {
    // std::get throws if the text is not accepted as a fault, so a mistyped one ends the test
    // instead of leaving the board healthy.
    const auto faults =
        std::vector<EmulatedFault>{std::get<EmulatedFault>(ParseEmulatedFault("emu-2=changed"))};
    BenchBoard good;
    BenchBoard bad;
    // The faults are captured by value because the bench keeps this function after PlugTwoBoards
    // has returned.
    bad.prepare = [faults](EmulatedDevice& device) { AddEmulatedFaults(device, "emu-2", faults); };
    // The bench counts places from 0 while their names count from 1: place 0 is emu-1 and place 1
    // is emu-2.
    bench.PlugAt(0, 1s, good);
    bench.PlugAt(1, 1s, bad);
    bench.SwapBoardsAfterWork(DeviceDuration{}, 2s, std::vector<BenchBoard>{good, bad}, 1);
  }

  // The label is looked up inside its own tile because tiles share part names such as "word". A
  // missing tile or label comes back as marker text, so the comparison fails with a readable
  // value.
  std::string TileText(const std::string& place, const char* part) {
    auto* tile = window.findChild<QWidget*>(QString::fromStdString("tile-" + place));
    if (tile == nullptr)
      return "<no tile>";
    auto* label = tile->findChild<QLabel*>(QString::fromLatin1(part));
    return label == nullptr ? "<no label>" : label->text().toStdString();
  }
  // The name must belong to an existing label, as the result of the lookup is used directly.
  std::string HeaderText(const char* name) {
    return window.findChild<QLabel*>(QString::fromLatin1(name))->text().toStdString();
  }
  // One button serves both actions; its text, "Start" or "Stop", shows which one a click will
  // perform.
  QPushButton* Button() { return window.findChild<QPushButton*>("startStop"); }

  fs::path folder;
  std::string firmware;
  EmulatedBench bench{2, EmulatedBench::Time::Virtual};
  // The functions here reach the bench through this, so bench must stay declared before source,
  // and source before window, which is built from it. Reverse destruction then takes the window
  // down first.
  StationSource source{bench.library(),
                       [this](const std::string& place) { return bench.LibraryAt(place); },
                       bench.clock(),
                       [this](const std::string& place, std::chrono::milliseconds duration) {
                         // Waits and time readings go to the clock of the place concerned, not to
                         // one clock shared by both.
                         bench.ClockAt(place).Wait(duration);
                       },
                       [this](const std::string& place) -> std::optional<DeviceDuration> {
                         return bench.ClockAt(place).Now();
                       }};
  StationWindow window{source};
};

TEST_F(StationWindowTest, TilesSayPassAndFailWithTheNextStepAndEveryBoardHasItsRecord) {
  PlugTwoBoards();
  window.show();
  ASSERT_TRUE(window.OpenJob(QString::fromStdString((folder / "line.vantro-job").string())));
  EXPECT_EQ(HeaderText("job"), "blink line");
  // The header shows only the first 8 hex digits of the hash; the records below carry it whole.
  EXPECT_EQ(HeaderText("firmware"), "Firmware: blink.hex  " + Sha256Hex(firmware).substr(0, 8));
  EXPECT_EQ(HeaderText("target"), "Target: auto");
  // The remainder is 4294967295 less the next number: 4294967295 - 1000 = 4294966295. Once two
  // numbers are used it is 4294967295 - 1002 = 4294966293.
  EXPECT_EQ(HeaderText("serials"), "Serial numbers: #1000 on, 4294966295 left");
  EXPECT_EQ(Button()->text().toStdString(), "Start");
  EXPECT_TRUE(Button()->isEnabled());

  QTest::keyClicks(window.findChild<QLineEdit*>("operator"), "badge 42");
  QLineEdit* scan = window.findChild<QLineEdit*>("scan");
  // The surrounding spaces are typed on purpose: the label must come out trimmed, and Return must
  // empty the field for the next scan.
  QTest::keyClicks(scan, "  LBL-0001 ");
  QTest::keyClick(scan, Qt::Key_Return);
  EXPECT_EQ(scan->text().toStdString(), "");
  EXPECT_EQ(HeaderText("nextLabel"), "next: LBL-0001");

  QTest::mouseClick(Button(), Qt::LeftButton);
  EXPECT_EQ(Button()->text().toStdString(), "Stop");
  // Both parts are needed: two results in the tally, and no board still being worked on when the
  // tiles are read.
  RunUntil([&] {
    return window.handlers().tally().ok + window.handlers().tally().failed == 2 &&
           window.handlers().BoardsInProgress() == 0;
  });
  EXPECT_EQ(TileText("emu-1", "word"), "PASS");
  // The prefix accepts #1000 as well as #1001, so the check does not depend on which board is
  // numbered first.
  EXPECT_TRUE(TileText("emu-1", "detail").starts_with("#100")) << TileText("emu-1", "detail");
  EXPECT_EQ(TileText("emu-1", "next"), "unplug it");
  EXPECT_EQ(TileText("emu-2", "word"), "FAIL");
  EXPECT_EQ(TileText("emu-2", "detail"), "1920 bytes not verified; the firmware is not signed");
  EXPECT_EQ(TileText("emu-2", "next"), "unplug and set aside");
  EXPECT_TRUE(HeaderText("tally").starts_with("1 ok, 1 failed; ")) << HeaderText("tally");
  // The good board took the first number; the failed board's number is never used again.
  EXPECT_EQ(HeaderText("serials"), "Serial numbers: #1002 on, 4294966293 left");

  // The return of "Start" marks the end of the run, so the log is read only after that.
  QTest::mouseClick(Button(), Qt::LeftButton);
  RunUntil([&] { return Button()->text() == "Start"; });

  std::istringstream log(ReadText(folder / "boards.jsonl"));
  // Keyed by place, so the size checked below counts the places that have a record, not the lines
  // in the log.
  std::map<std::string, FlatObject> records;
  for (std::string line; std::getline(log, line);) {
    const auto record = ParseFlatObject(line);
    ASSERT_TRUE(record) << line;
    records[Member(*record, "place")] = *record;
  }
  ASSERT_EQ(records.size(), 2u);
  std::size_t labelled = 0;
  for (const auto& [place, record] : records) {
    SCOPED_TRACE(place);
    EXPECT_EQ(Member(record, "job"), "blink line");
    // This hash is of the job file itself; file_sha256 below is of the firmware it names.
    EXPECT_EQ(Member(record, "job_sha256"), Sha256Hex(ReadText(folder / "line.vantro-job")));
    EXPECT_EQ(Member(record, "station"), "bench 2");
    EXPECT_EQ(Member(record, "lot"), "L-9");
    EXPECT_EQ(Member(record, "operator"), "badge 42");
    EXPECT_EQ(Member(record, "file_sha256"), Sha256Hex(firmware));
    EXPECT_EQ(Member(record, "chip"), "PIC18F4550");
    // Either place may receive the scanned label, so the loop counts the records that carry it and
    // checks that the tile of the same place shows it too.
    if (Member(record, "label") == "LBL-0001") {
      ++labelled;
      EXPECT_EQ(TileText(place, "label"), "label: LBL-0001");
    }
  }
  // The scan labels the next board to arrive, and only that one.
  EXPECT_EQ(labelled, 1u);
  EXPECT_EQ(Member(records.at("emu-1"), "result"), "ok");
  EXPECT_EQ(Member(records.at("emu-2"), "result"), "failed");
}

// The hash is checked again at Start, not only when the job is opened, and a mismatch leaves no
// tile, no log and no packet sent to a board.
TEST_F(StationWindowTest, AFirmwareChangedSinceTheJobWasOpenedIsRefusedBeforeTheFirstBoard) {
  PlugTwoBoards();
  window.show();
  ASSERT_TRUE(window.OpenJob(QString::fromStdString((folder / "line.vantro-job").string())));
  // One appended newline is enough to change the hash, and it comes after OpenJob has accepted the
  // file.
  std::ofstream(folder / "blink.hex", std::ios::binary | std::ios::app) << "\n";
  QTest::mouseClick(Button(), Qt::LeftButton);
  // Read straight after the click without running further events, so the refusal has to appear
  // while the click is being handled.
  EXPECT_EQ(HeaderText("problem"), (folder / "blink.hex").string() +
                                       " is not the file this job names (SHA-256 " +
                                       Sha256Hex(firmware + "\n") + ", expected " +
                                       Sha256Hex(firmware) + "); nothing was written");
  EXPECT_EQ(Button()->text().toStdString(), "Start");
  EXPECT_EQ(window.findChild<QWidget*>("tile-emu-1"), nullptr);
  EXPECT_FALSE(fs::exists(folder / "boards.jsonl"));
  for (const std::string place : {"emu-1", "emu-2"}) {
    for (const EmulatedDevice* board : bench.BoardsAt(place))
      EXPECT_TRUE(board->receivedPackets().empty()) << place;
  }
}

// --count 1 over two boards: one board is started, and the window closes by itself once its
// record is written.
TEST_F(StationWindowTest, ACountStartsNoFurtherBoardAndClosesTheWindowWhenItsBoardsAreDone) {
  // Both boards are plugged at the same time, so either may be the one that is started.
  bench.PlugAt(0, 1s, BenchBoard{});
  bench.PlugAt(1, 1s, BenchBoard{});
  // The count is set before the run starts, as it would be from the command line.
  window.handlers().SetCount(1);
  window.show();
  ASSERT_TRUE(window.OpenJob(QString::fromStdString((folder / "line.vantro-job").string())));
  window.StartOrStop();
  // No Stop is clicked; the window becoming hidden is the only sign awaited.
  RunUntil([&] { return !window.isVisible(); });
  EXPECT_FALSE(window.handlers().running());
  EXPECT_EQ(window.handlers().tally().ok, 1u);
  std::istringstream log(ReadText(folder / "boards.jsonl"));
  // A list rather than a map, so a second record would raise the size and fail the check even if
  // it came from the same place.
  std::vector<FlatObject> records;
  for (std::string line; std::getline(log, line);) {
    const auto record = ParseFlatObject(line);
    ASSERT_TRUE(record) << line;
    records.push_back(*record);
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Member(records[0], "result"), "ok");
  const bool first = window.findChild<QWidget*>("tile-emu-1") != nullptr;
  const bool second = window.findChild<QWidget*>("tile-emu-2") != nullptr;
  // Exactly one of the two tiles must exist: the board beyond the count gets none, whichever place
  // it is in.
  EXPECT_NE(first, second) << "one tile, not " << (first ? "both" : "none");
}

}  // namespace
}  // namespace vantro
