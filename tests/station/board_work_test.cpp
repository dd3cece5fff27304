// The station's work on a board without any front end: the file loaded once, each board of
// the emulated bench flashed with its own serial number through the station's loop, a failed
// attempt flashed again with the same number, and each board's record in the log.
#include "station/board_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/emulated_bench.h"
#include "station/exit_status.h"
#include "tests/operations/operations_fixture.h"
#include "transport/command_packets.h"

namespace vantro::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDeviceId = "vid_04d8&pid_ff0b";
// The checks split at this address: flash from 0x0800 up to here is compared with the firmware,
// and the serial number is read from here on.
constexpr std::uint32_t kSerialAddress = 0x7FF0;

// Stream buffer iterators take every byte, white space and newlines included. A file that cannot
// be opened gives an empty string, so a search in it fails the test rather than crashing it.
std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a board's work told, in order; waits pass on the board's own clock.
class RecordingBoardReporter : public BoardReporter {
 public:
  explicit RecordingBoardReporter(DeviceClock& clock) : clock_(clock) {}
  void AppendLogLine(const std::string& line) override { log.push_back(line); }
  void SetStatusText(int, const std::string&) override {}
  void ShowNotice(const std::string& text) override { notices.push_back(text); }
  void Progress(const TransferProgress&) override {}
  void Finished() override {}
  void Failed(const TransferFailure&) override {}
  std::optional<std::string> ChooseFile(const OpenDialogSettings&) override { return std::nullopt; }
  // The wait goes to the board's clock, so on the bench's virtual time a pause between attempts
  // costs the test no real time.
  void Wait(std::chrono::milliseconds duration) override { clock_.Wait(duration); }
  void Result(const std::string& line) override { results.push_back(line); }
  void Warning(const std::string& text) override { warnings.push_back(text); }
  void Error(const std::string& text) override { errors.push_back(text); }
  void FirmwareSigned(bool resetFollows) override { signedBeforeReset.push_back(resetFollows); }

  std::vector<std::string> log, notices, results, warnings, errors;
  std::vector<bool> signedBeforeReset;

 private:
  // Held by reference, so the copies kept in the fixture's reports refer to the same clock, which
  // must outlive them. It also makes a reporter copyable but not assignable.
  DeviceClock& clock_;
};

class BoardWorkTest : public ::testing::Test, public DeviceAndFiles {
 protected:
  // The bus takes the bench's library and clock, and its callbacks go back to the bench through
  // this. The bench must therefore be declared before the bus, and the fixture must not be copied
  // or moved.
  BoardWorkTest()
      : bench(2, EmulatedBench::Time::Virtual),
        bus{bench.library(), kDeviceId,
            [this](const std::string& place) { return bench.LibraryAt(place); }, bench.clock(),
            [this](const std::string& place) { return bench.ClockAt(place).Now(); }} {
    firmware.Fill(0x0800, PatternBytes(0x300, 7));
    file = WriteTextFile("fw.hex", firmware.HexText());
    auto read = FirmwareFile::Read(file);
    // If the file could not be read, std::get throws and the test fails here, before any board is
    // touched. The result is shared, so every request uses this one reading of the file.
    firmwareFile = std::make_shared<FirmwareFile>(std::move(std::get<FirmwareFile>(read)));
  }

  // The request of an upload station with serial numbers from 1000, the image loaded once.
  StationWork UploadWork(int retries) {
    StationWork work;
    work.request.kind = CommandKind::Upload;
    work.request.file = file;
    work.request.firmware = firmwareFile;
    // The plan here and the one behind the serials member must agree on address, first number and
    // step. The request holds a plain pointer to that member, so the work must not outlive the
    // fixture.
    work.request.serial = SerialPlan{kSerialAddress, 1000, 1};
    work.request.serials = &serials;
    work.request.retries = retries;
    RecordingBoardReporter loadReporter(bench.clock());
    auto loaded = LoadStationImage(work.request, bench.library(), loadReporter);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const LoadedImage>>(loaded));
    // The image is loaded once and shared as const, so work on several boards can read it at the
    // same time without one changing it for another.
    work.request.loaded = std::get<std::shared_ptr<const LoadedImage>>(loaded);
    EXPECT_EQ(loadReporter.log[1], "HEX-file-name : fw.hex");
    return work;
  }

  // Runs the station until `count` boards have been worked on, each with the station's work
  // and its record in the log; what came of each board, by place.
  std::vector<BoardDone> RunStation(const StationWork& work, std::size_t count) {
    StationOptions options;
    // The count is what ends the run, since the stop flag below stays false. A test must plug in
    // at least this many boards.
    options.settings.count = count;
    std::vector<BoardDone> done;
    std::mutex mutex;
    BoardWork boardWork = [&](StationBoard& board) {
      // Each call has its own reporter on its own board's clock, so lines and waits of two boards
      // do not mix.
      RecordingBoardReporter reporter(bench.ClockAt(board.place));
      BoardDone result =
          WorkOnBoard(work, board, reporter, [&] { return bench.ClockAt(board.place).Now(); });
      const std::string object = "{\"place\":\"" + board.place + "\"}";
      // The object holds the place alone, so a record begins {"place":"emu-1","time":. The append
      // stays outside the lock because the log itself takes records from several threads.
      EXPECT_EQ(LogBoard(log.get(), object, result.request, result.outcome, RecordContext{"host"}), std::nullopt);
      // Work on different boards may overlap, and both vectors are shared. Filling them under one
      // lock also keeps them in step: entry i of each is the same board, in the order the boards
      // finished.
      const std::lock_guard lock(mutex);
      reports.push_back(reporter);
      done.push_back(result);
      return result.station;
    };
    std::atomic<bool> stop{false};
    const StationResult result = RunFlashingStation(bus, options, boardWork, {}, stop);
    EXPECT_EQ(result.exitStatus, kDone) << result.tallyLine;
    return done;
  }

  // The number is stored with its lowest byte first: 1000 is 0x3E8, so 0xE8 at 0x7FF0 and 0x03 at
  // 0x7FF1 give 0xE8 | 0x03 << 8.
  std::uint32_t SerialOn(const EmulatedDevice& board) const {
    std::uint32_t number = 0;
    for (std::uint32_t i = 0; i < kSerialBytes; ++i)
      number |= static_cast<std::uint32_t>(board.FlashByte(kSerialAddress + i)) << (8 * i);
    return number;
  }

  EmulatedBench bench;
  StationBus bus;
  Firmware firmware;
  std::string file;
  std::shared_ptr<FirmwareFile> firmwareFile;
  SerialNumbers serials{SerialPlan{kSerialAddress, 1000, 1}};
  // The file is created empty first, through the fixture's base class, which is constructed before
  // any member. If the log cannot be opened, std::get throws and the test fails.
  std::unique_ptr<BoardLog> log = std::move(
      std::get<std::unique_ptr<BoardLog>>(BoardLog::Open(WriteTextFile("log.jsonl", ""))));
  std::vector<RecordingBoardReporter> reports;
};

TEST_F(BoardWorkTest, EachBoardIsFlashedWithItsOwnSerialNumberAndKeptInTheLog) {
  // The boards arrive one second apart, emu-1 first, and the numbers are expected in that order:
  // 1000 on emu-1 and 1001 on emu-2.
  bench.PlugAt(0, 1s);
  bench.PlugAt(1, 2s);
  const std::vector<BoardDone> done = RunStation(UploadWork(0), 2);
  ASSERT_EQ(done.size(), 2u);

  std::vector<std::uint32_t> numbers;
  for (const std::string place : {"emu-1", "emu-2"}) {
    const EmulatedDevice& board = *bench.BoardsAt(place).at(0);
    EXPECT_TRUE(board.IsSigned()) << place;
    // The comparison runs past the image's own bytes up to 0x7FEF, so a stray write into flash
    // that the file leaves alone is found too.
    for (std::uint32_t a = 0x0800; a < kSerialAddress; ++a)
      ASSERT_EQ(board.FlashByte(a), firmware.Expected(a)) << place << " " << a;
    numbers.push_back(SerialOn(board));
  }
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1000, 1001}));
  for (const BoardDone& board : done) {
    EXPECT_EQ(board.outcome.status, kDone) << board.outcome.message;
    EXPECT_EQ(board.outcome.message, "OK");
    EXPECT_EQ(board.station.end.result, BoardResult::Ok);
    EXPECT_EQ(board.outcome.facts.chip, "PIC18F4550");
    EXPECT_EQ(board.outcome.facts.bootloaderVersion, 4);
    // The entries are in the order of finishing, so the loop checks that a number is there but not
    // which one. The numbers themselves were read from the boards' flash above.
    ASSERT_TRUE(board.outcome.serial.has_value());
    EXPECT_GT(board.outcome.deviceTime->count(), 0);
  }
  for (const RecordingBoardReporter& report : reports) {
    // The operations' log and the work's own lines, through the one reporter.
    EXPECT_NE(std::find(report.log.begin(), report.log.end(), "OK"), report.log.end());
    EXPECT_EQ(report.results.front(), "-- chip: PIC18F4550");
    // One entry means the firmware was signed once, and false means that no reset was announced to
    // follow.
    EXPECT_EQ(report.signedBeforeReset, std::vector<bool>{false});
    EXPECT_TRUE(report.errors.empty());
  }

  const std::string records = ReadTextFile(log->path());
  for (const char* place : {"emu-1", "emu-2"}) {
    EXPECT_NE(records.find(std::string("{\"place\":\"") + place + "\",\"time\":"),
              std::string::npos)
        << records;
  }
  EXPECT_NE(records.find("\"file_sha256\":\"" + firmwareFile->sha256() + "\""), std::string::npos)
      << records;
}

TEST_F(BoardWorkTest, AFailedAttemptIsFlashedAgainWithTheSameSerialNumber) {
  // The fault hits the write at 0x0900, inside the image that starts at 0x0800, so the first
  // attempt breaks off with the flash partly written. The second attempt passes the same address
  // and succeeds.
  bench.PlugAt(0, 1s, BenchBoard{Chip::Pic18F4550, DeviceMode::Bootloader, [](EmulatedDevice& d) {
                                   d.AddFault(Fault::OnCommand(
                                       static_cast<std::uint8_t>(Command::WriteFlash), 0x0900,
                                       FaultKind::StallRead));
                                 }});
  // One retry allows two attempts in all, which is where "attempt 1 of 2" in the warning comes
  // from.
  const std::vector<BoardDone> done = RunStation(UploadWork(1), 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].outcome.status, kDone) << done[0].outcome.message;
  EXPECT_EQ(done[0].outcome.attempts, 2);
  EXPECT_EQ(done[0].outcome.serial, 1000u);
  const EmulatedDevice& board = *bench.BoardsAt("emu-1").at(0);
  EXPECT_TRUE(board.IsSigned());
  EXPECT_EQ(SerialOn(board), 1000u);
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].warnings.size(), 1u);
  // rfind with position 0 can match at the start alone, so this tests the beginning of the text
  // and leaves the reason in the parentheses open.
  EXPECT_EQ(reports[0].warnings[0].rfind("attempt 1 of 2 failed (", 0), 0u)
      << reports[0].warnings[0];
  // The two attempts used up one number between them: had the second drawn its own, 1002 would
  // come next.
  EXPECT_EQ(serials.Next(), 1001u);
  EXPECT_NE(ReadTextFile(log->path()).find("\"attempts\":2"), std::string::npos);
}

}  // namespace
}  // namespace vantro::testing
