// vantro-cli watch, the flashing station, in process on an emulated bench in bench time: boards
// plugged at staggered times are each flashed once, carry their own serial number and a log
// record that matches the chip; a board left in place is not flashed twice; a board that leaves
// mid-upload fails alone; --activate, --count, Ctrl+C mid-flash, watch read; --retry and --log
// outside watch; verify --serial.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/backend.h"
#include "cli/exit_status.h"
#include "core/sha256.h"
#include "core/version.h"
#include "emulator/emulated_bench.h"
#include "station/board_log.h"
#include "tests/cli/cli_fixture.h"

namespace vantro::testing {
namespace {

using namespace std::chrono_literals;

// The number takes the 4 bytes 0x7FF0 to 0x7FF3, inside the area that ends at 0x7FFF. The tests
// spell the same address in their --serial arguments, so a change here has to be made there too.
// SampleFirmware must hold no data in these bytes, or an upload with --serial and without
// --serial-overwrite is refused.
constexpr std::uint32_t kSerialAddress = 0x7FF0;

// The number lies lowest byte first. The bytes E8 03 00 00 give 0xE8 | 0x03 << 8 = 232 + 768 =
// 1000.
std::uint32_t SerialOnChip(const EmulatedDevice& device, std::uint32_t address = kSerialAddress) {
  std::uint32_t number = 0;
  for (std::uint32_t offset = 0; offset < 4; ++offset)
    number |= std::uint32_t{device.FlashByte(address + offset)} << (8 * offset);
  return number;
}

// The area holds the firmware, but for the serial number's 4 bytes.
bool AreaEqualsButSerial(const EmulatedDevice& device, const Firmware& firmware) {
  // flashEnd() is the last address of the flash, not one past it, hence <= here and the + 1
  // wherever a size is worked out from it.
  for (std::uint32_t a = 0x0800; a <= device.flashEnd(); ++a) {
    // These 4 bytes differ from board to board and from the file. SerialOnChip checks them on
    // their own.
    if (a >= kSerialAddress && a < kSerialAddress + 4)
      continue;
    if (device.FlashByte(a) != firmware.Expected(a))
      return false;
  }
  return true;
}

// An upload erases the area in 64-byte blocks, one packet each, so the count tells how often a
// board was flashed. For 0x0800 to 0x7FFF that is 0x7800 / 64 = 480 packets; a second full flash
// would make it 960, and a board left alone has 0.
std::size_t Erases(const EmulatedDevice& device) {
  return PacketsWithCommand(device, kEraseFlash).size();
}

// A file that can't be opened gives no lines rather than an error, so callers assert the number of
// lines before they look into them. Without that, a loop over the records of a log that was never
// written would check nothing and pass.
Lines ReadLines(const std::string& path) {
  std::ifstream in(path);
  Lines lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// One bench serves the whole test. Its time, its boards and stopFlag carry over from one Watch to
// the next, so a test that runs a second station plugs boards at bench.clock().Now() plus
// something, and clears stopFlag if the first run was stopped by it.
class WatchTest : public CliBusTest {
 protected:
  WatchTest() : bench(4, EmulatedBench::Time::Virtual) {
    firmware = SampleFirmware();
    file = WriteFile("fw.hex", firmware.HexText());
    // A fixed clock makes the durations in the output predictable, so that a test can compare a
    // whole line such as "ok (8.3 s): unplug it".
    clock = EightPointThreeSecondsPerReading;
    // The command line polls this flag where the real program would learn of Ctrl+C. The bench's
    // calls and the backend wrappers set it.
    stop = &stopFlag;
  }

  // Runs the station on the bench. It is stopped (as Ctrl+C does) once the bench's time reaches
  // stopAt, when set; and a station still running when its bench time has grown by the bound has
  // gone wrong (a board that fails for ever, a --count never reached): it is stopped there and
  // the test fails, in the seconds that the virtual bench takes to get there. Both are calls in
  // bench time, so that no thread's scheduling lets the bench run past them.
  CliResult Watch(const std::vector<std::string>& arguments) {
    // Written by the bench's call below through a reference to this local, which is why the calls
    // have to be cancelled before Watch returns.
    bool ranPast = false;
    // stopAt is a point in bench time, while benchTimeBound below is a span from now. A second
    // station that starts at 60 s with stopAt = 60s would be stopped at once, but its bound would
    // lie at 1260 s.
    if (stopAt)
      bench.CallAt(*stopAt, [this] { stopFlag = true; });
    bench.CallAt(bench.clock().Now() + benchTimeBound, [this, &ranPast] {
      // Made in order with the stop above: a station already asked to stop is not one that
      // ran past, however far its boards' own clocks ran before it saw the stop.
      if (!stopFlag) {
        ranPast = true;
        stopFlag = true;
      }
    });
    // The backend is made anew for each run on the same bench. A test that sets wrapBackend gets
    // to put its own layer between the station and the boards, and takes over ownership of the
    // inner backend.
    CliResult result = RunCliWith(
        arguments,
        [this]() -> std::unique_ptr<cli::Backend> {
          std::unique_ptr<cli::Backend> backend = std::make_unique<cli::BenchBackend>(bench);
          return wrapBackend ? wrapBackend(std::move(backend)) : std::move(backend);
        },
        stop, false, clock);
    // Drops the calls that did not come due. They refer to ranPast, which ends with this function,
    // and a bound left over from this run would otherwise stop a later station in the same test.
    bench.CancelCalls();
    // A stop time holds for one run. Left set, it would lie in the past for the next station.
    stopAt.reset();
    // ADD_FAILURE marks the test as failed but goes on, so the caller still gets the result and
    // its own checks add to the picture.
    if (ranPast) {
      ADD_FAILURE() << "the station still ran after "
                    << std::chrono::duration<double>(benchTimeBound).count()
                    << " s of bench time and was stopped there\n"
                    << result.out << result.err;
    }
    return result;
  }
  // Boards are listed in the order they were plugged, and those already taken out stay in the
  // list. So [0] is the first board at the place and [1] its successor, even when the place is
  // empty by now. The bench owns them.
  std::vector<const EmulatedDevice*> Boards(const std::string& place) {
    return bench.BoardsAt(place);
  }

  EmulatedBench bench;
  Firmware firmware;
  std::string file;
  // Atomic because it is set from the bench's calls and from inside the boards' sessions while the
  // station reads it. Watch does not clear it.
  std::atomic<bool> stopFlag{false};
  std::optional<DeviceDuration> stopAt;  // for the next Watch
  // Four times the latest stop that a test sets (300 s), so that a healthy station does not come
  // near it.
  DeviceDuration benchTimeBound = 1200s;
};

// The plug times 1, 3 and 5 s fix the order in which the first three boards start, and so which
// place gets 1000, 1001 and 1002. The order of the second three depends on which place is done
// first, so for those the test asks only that the numbers are complete and distinct.
TEST_F(WatchTest, StaggeredBoardsAreEachFlashedOnceWithTheirOwnNumberAndRecord) {
  bench.PlugAt(0, 1s);
  bench.PlugAt(1, 3s);
  bench.PlugAt(2, 5s);
  // Each place sees two boards in all: the first goes as soon as its work ends and a blank one
  // follows 2 s later. Three places with two boards make the 6 of --count, so the station ends by
  // itself.
  bench.SwapBoardsAfterWork(0s, 2s, BenchBoard{}, 2);
  const std::string log = PathOf("boards.jsonl");
  const CliResult result =
      Watch({"watch", "upload", file, "--count", "6", "--serial", "0x7FF0:1000", "--log", log});
  ASSERT_EQ(result.status, 0) << result.err;

  // Keyed by the number read from the chip, not by what the station printed, so that output and
  // log are checked against the boards themselves. Both maps are used again for the records below.
  std::map<std::uint32_t, const EmulatedDevice*> bySerial;
  std::map<std::uint32_t, std::string> placeOf;
  for (const std::string place : {"emu-1", "emu-2", "emu-3"}) {
    const auto boards = Boards(place);
    ASSERT_EQ(boards.size(), 2u) << place;
    for (const EmulatedDevice* board : boards) {
      EXPECT_TRUE(board->IsSigned());
      EXPECT_TRUE(AreaEqualsButSerial(*board, firmware));
      EXPECT_EQ(Erases(*board), (board->flashEnd() + 1 - 0x0800) / 64) << "flashed once";
      const std::uint32_t serial = SerialOnChip(*board);
      // emplace reports false when the key is already there, which here means that two boards
      // carry the same number.
      EXPECT_TRUE(bySerial.emplace(serial, board).second) << "number " << serial << " twice";
      placeOf[serial] = place;
    }
  }
  // Numbers in the order the boards were started.
  std::vector<std::uint32_t> numbers;
  // A std::map runs in ascending order of its keys, so the comparison below shows that 1000 to
  // 1005 were given out without a gap.
  for (const auto& [number, board] : bySerial)
    numbers.push_back(number);
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1000, 1001, 1002, 1003, 1004, 1005}));
  EXPECT_EQ(placeOf[1000], "emu-1");
  EXPECT_EQ(placeOf[1001], "emu-2");
  EXPECT_EQ(placeOf[1002], "emu-3");

  const Lines out = result.OutLines();
  EXPECT_NE(std::find(out.begin(), out.end(), "[emu-1] #1000 ok (8.3 s): unplug it"), out.end())
      << result.out;
  EXPECT_NE(std::find(out.begin(), out.end(), "[emu-1] board 1 arrived: upload"), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), "[emu-1] board 2 arrived: upload"), out.end());
  // rfind with position 0 can match at the very start of the line only, so this is a test for a
  // prefix. The text after the last semicolon is left out of the comparison. The same form is used
  // for the closing line of the station throughout these tests.
  const auto tally = std::find_if(out.begin(), out.end(), [](const std::string& line) {
    return line.rfind("1 ok, 0 failed, 0 skipped; ", 0) == 0;
  });
  EXPECT_NE(tally, out.end());
  EXPECT_EQ(out.back().rfind("station ended: 6 ok, 0 failed, 0 skipped; ", 0), 0u) << out.back();

  // One record per board, each matching its chip.
  const Lines records = ReadLines(log);
  ASSERT_EQ(records.size(), 6u);
  // Read in binary, so that the digest is taken over the bytes as they are on disk, with no line
  // ends translated.
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const std::string& line : records) {
    const std::optional<JsonObject> record = ParseFlatJsonObject(line);
    ASSERT_TRUE(record) << line;
    const std::uint32_t serial =
        static_cast<std::uint32_t>(std::stoul(record->values.at("serial")));
    // Asserted before placeOf[serial] is used, because operator[] on an unknown number would
    // quietly add an empty place.
    ASSERT_EQ(bySerial.count(serial), 1u) << line;
    EXPECT_EQ(record->values.at("place"), placeOf[serial]);
    EXPECT_EQ(record->values.at("command"), "upload");
    EXPECT_EQ(record->values.at("result"), "ok");
    EXPECT_EQ(record->values.at("status"), "0");
    EXPECT_EQ(record->values.at("attempts"), "1");
    EXPECT_EQ(record->values.count("serial_skipped"), 0u) << "a good board's number is used";
    EXPECT_EQ(record->values.at("file"), file);
    EXPECT_EQ(record->values.at("file_sha256"), Sha256Hex(bytes));
    // The moment itself can't be foretold, so the form is checked: 24 characters, down to
    // milliseconds, with Z at the end.
    EXPECT_EQ(record->values.at("time").size(), std::string("2026-12-20T17:40:12.345Z").size());
    EXPECT_EQ(record->values.at("time").back(), 'Z');
    // The board's object and the record's own fields, each key once; a good board's record
    // has no serial_skipped.
    EXPECT_EQ(record->keys, (std::vector<std::string>{"place",
                                                      "command",
                                                      "status",
                                                      "result",
                                                      "message",
                                                      "warnings",
                                                      "seconds",
                                                      "device_seconds",
                                                      "chip",
                                                      "device_id",
                                                      "bootloader_version",
                                                      "serial",
                                                      "time",
                                                      "file",
                                                      "file_sha256",
                                                      "area_sha256",
                                                      "attempts",
                                                      "version",
                                                      "host",
                                                      "job",
                                                      "job_sha256",
                                                      "station",
                                                      "lot",
                                                      "operator",
                                                      "label"}));
    EXPECT_EQ(record->values.at("chip"), "PIC18F4550");
    EXPECT_EQ(record->values.at("device_id"), "0x1207");
    EXPECT_EQ(record->values.at("bootloader_version"), "4");
    EXPECT_EQ(record->values.at("version"), std::string(kVersion));
  }
}

// The board stays plugged from 1 s to the end at 300 s, long after its upload is done. There is no
// --count, so the station keeps looking at a place whose board is finished, and a second start
// would show as 960 erases instead of 480.
TEST_F(WatchTest, ABoardLeftInPlaceIsNotFlashedTwice) {
  bench.PlugAt(0, 1s);
  stopAt = 300s;
  const CliResult result = Watch({"watch", "upload", file});
  EXPECT_EQ(result.status, 0) << "Ctrl+C is the station's normal end\n" << result.err;
  ASSERT_EQ(Boards("emu-1").size(), 1u);
  EXPECT_EQ(Erases(*Boards("emu-1")[0]), (0x7FFFu + 1 - 0x0800) / 64);
  EXPECT_EQ(result.OutLines().back().rfind("station ended: 1 ok, 0 failed, 0 skipped; ", 0), 0u)
      << result.out;
}

// Four boards come for a --count of 3, because a failed board does not count. With no START given
// the numbers begin at 1: emu-1 takes 1, emu-2 takes 2 and loses it with its board, and the two
// boards that follow take 3 and 4.
TEST_F(WatchTest, ABoardThatLeavesMidUploadFailsAloneAndItsNumberIsSkipped) {
  bench.PlugAt(0, 1s);
  // A second later, so that the numbers go out in this order.
  bench.PlugAt(1, 2s, BenchBoard{Chip::Pic18F4550, DeviceMode::Bootloader, [](EmulatedDevice& d) {
                                   d.AddFault(Fault::AtExchange(200, FaultKind::Detach));
                                 }});
  bench.SwapBoardsAfterWork(0s, 2s, BenchBoard{}, 2);
  const std::string log = PathOf("boards.jsonl");
  const CliResult result =
      Watch({"watch", "upload", file, "--count", "3", "--serial", "0x7FF0", "--log", log});
  EXPECT_EQ(result.status, 1) << result.err;
  const auto left = Boards("emu-2");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_FALSE(left[0]->IsSigned());
  EXPECT_TRUE(left[1]->IsSigned());
  for (const EmulatedDevice* board : Boards("emu-1"))
    EXPECT_TRUE(board->IsSigned());
  const Lines out = result.OutLines();
  const auto failed = std::find_if(out.begin(), out.end(), [](const std::string& line) {
    return line.rfind("[emu-2] #2 failed, status 1: ", 0) == 0;
  });
  EXPECT_NE(failed, out.end()) << result.out;
  EXPECT_EQ(out.back().rfind("station ended: 3 ok, 1 failed, 0 skipped; ", 0), 0u) << out.back();
  // Number 2 went with the failed board and is never used again.
  std::set<std::uint32_t> used;
  // Only signed boards are read. The failed one was left half done, and whatever is in its
  // number's bytes is not a number in use.
  for (const std::string place : {"emu-1", "emu-2"}) {
    for (const EmulatedDevice* board : Boards(place)) {
      if (board->IsSigned())
        used.insert(SerialOnChip(*board));
    }
  }
  EXPECT_EQ(used.count(2), 0u);
  EXPECT_EQ(used.size(), 3u);
  // Guards the loop against passing for the wrong reason: if no record carried number 2, its
  // checks would not run at all.
  bool skippedRecord = false;
  for (const std::string& line : ReadLines(log)) {
    const auto record = ParseFlatJsonObject(line);
    ASSERT_TRUE(record) << line;
    if (record->values.at("serial") == "2") {
      EXPECT_EQ(record->values.at("result"), "failed");
      EXPECT_EQ(record->values.at("serial_skipped"), "true");
      skippedRecord = true;
    }
  }
  EXPECT_TRUE(skippedRecord);
}

// The same kind of board meets two stations. The first, without --activate, leaves it as it is and
// still ends with status 0, since a skipped board is not a failed one. The second hands it over to
// its bootloader with a single packet and flashes it.
TEST_F(WatchTest, ActivateHandsAnApplicationBoardOverAndWithoutItTheBoardIsSkipped) {
  const BenchBoard application{Chip::Pic18F4550, DeviceMode::Application, {}};
  bench.PlugAt(0, 1s, application);
  // Empties the place well before the first station ends at 60 s, so that the second one meets a
  // newly plugged board.
  bench.UnplugAt(0, 30s);
  {
    stopAt = 60s;
    const CliResult skipped = Watch({"watch", "upload", file});
    EXPECT_EQ(skipped.status, 0) << skipped.err;
    EXPECT_NE(skipped.out.find("[emu-1] skipped, application firmware: unplug it"),
              std::string::npos)
        << skipped.out;
    EXPECT_EQ(Erases(*Boards("emu-1")[0]), 0u);
  }
  // Bench time has gone on to 60 s or more by now, so the plug time is counted from the present. A
  // plain 3s would lie in the past.
  bench.PlugAt(0, bench.clock().Now() + 3s, application);
  // Still set by the first station's stop. The second would otherwise end before its board
  // arrives.
  stopFlag = false;
  const CliResult result = Watch({"watch", "--activate", "upload", file, "--count", "1"});
  EXPECT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(Boards("emu-1").size(), 2u);
  const EmulatedDevice& board = *Boards("emu-1")[1];
  EXPECT_EQ(PacketsWithCommand(board, kActivateBootloader).size(), 1u);
  EXPECT_TRUE(board.IsSigned());
  // No --serial was given, so the whole area has to match, the number's 4 bytes included.
  EXPECT_TRUE(AreaEquals(board, firmware, 0x7FFF));
}

TEST_F(WatchTest, TheBellRingsOnceForAGoodBoardAndThriceForAFailedOne) {
  bench.PlugAt(0, 1s);
  bench.PlugAt(1, 1s, BenchBoard{Chip::Pic18F4550, DeviceMode::Bootloader, [](EmulatedDevice& d) {
                                   d.AddFault(Fault::AtExchange(200, FaultKind::Detach));
                                 }});
  stopAt = 60s;
  const CliResult result = Watch({"watch", "--bell", "upload", file});
  EXPECT_EQ(result.status, 1);
  // One ring for the good board and three for the one that detaches make 4. They go to the error
  // stream, so that standard output stays clean for whatever reads it.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\a'), 4) << result.err;
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\a'), 0);
  const CliResult quiet = Watch({"watch", "upload", file, "--count", "1"});
  EXPECT_EQ(std::count(quiet.err.begin(), quiet.err.end(), '\a'), 0);
}

// 4294967294 is 0xFFFFFFFE, and the station does not go on to 0xFFFFFFFF, so there is exactly one
// number to give. The second board fails before anything is sent to erase it. No --count or stop
// is set: the station has to end by itself, or the bound in Watch fails the test.
TEST_F(WatchTest, PastTheLastSerialNumberTheStationStopsWithStatusOne) {
  bench.PlugAt(0, 1s);
  bench.PlugAt(1, 2s);
  bench.PlugAt(2, 3s);
  const CliResult result = Watch({"watch", "upload", file, "--serial", "0x7FF0:4294967294"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(SerialOnChip(*Boards("emu-1")[0]), 0xFFFFFFFEu);
  EXPECT_TRUE(Boards("emu-1")[0]->IsSigned());
  EXPECT_NE(result.out.find("[emu-2] failed, status 1: no serial number is left after "
                            "0xFFFFFFFE; nothing was changed"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(Erases(*Boards("emu-2")[0]), 0u);
  // The station may have ended before the third board arrived; if it came, it was not flashed.
  for (const auto* board : Boards("emu-3"))
    EXPECT_EQ(Erases(*board), 0u) << "none is flashed after it";
}

// Both boards arrive at the same moment, so the one at emu-1 is there to be taken. Its erase count
// of 0 shows that --device kept the station away from it.
TEST_F(WatchTest, DeviceKeepsTheStationToOnePlace) {
  bench.PlugAt(0, 1s);
  bench.PlugAt(1, 1s);
  const CliResult result = Watch({"--device", "emu-2", "watch", "upload", file, "--count", "1"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Erases(*Boards("emu-1")[0]), 0u);
  EXPECT_TRUE(Boards("emu-2")[0]->IsSigned());
}

// Two places work at once, so after two good boards both have a new one to offer while only one is
// still wanted. Starting both would give 4 signed boards. The bench has three boards for each
// place, so a shortage of boards can't be what limits the number.
TEST_F(WatchTest, CountStartsNoFurtherBoard) {
  bench.PlugAt(0, 1s);
  bench.PlugAt(1, 1s);
  bench.SwapBoardsAfterWork(0s, 2s, BenchBoard{}, 3);
  const CliResult result = Watch({"watch", "--quiet", "upload", file, "--count", "3"});
  EXPECT_EQ(result.status, 0) << result.err;
  std::size_t signedBoards = 0;
  for (const std::string place : {"emu-1", "emu-2"}) {
    for (const EmulatedDevice* board : Boards(place))
      signedBoards += board->IsSigned() ? 1 : 0;
  }
  EXPECT_EQ(signedBoards, 3u);
}

// Ctrl+C between boards is a normal end with status 0, as in ABoardLeftInPlaceIsNotFlashedTwice.
// Here it comes during two uploads, which gives status 130 and counts both boards as failed.
TEST_F(WatchTest, CtrlCMidFlashGivesTheTallyAndSignsNothingUnverified) {
  bench.PlugAt(0, 1s);
  bench.PlugAt(1, 1s);
  wrapBackend = [this](std::unique_ptr<cli::Backend> inner) {
    // 300 writes are fewer than the 480 erase packets that a single upload needs, so neither board
    // can be finished when the flag goes up.
    return InterruptAfterWrites(std::move(inner), 300, stopFlag);
  };
  const CliResult result = Watch({"watch", "upload", file});
  EXPECT_EQ(result.status, 130) << result.err;
  for (const std::string place : {"emu-1", "emu-2"}) {
    ASSERT_EQ(Boards(place).size(), 1u);
    EXPECT_FALSE(Boards(place)[0]->IsSigned()) << place;
  }
  EXPECT_EQ(result.OutLines().back().rfind("station ended: 0 ok, 2 failed, 0 skipped; ", 0), 0u)
      << result.out;
  EXPECT_NE(result.out.find("failed, status 130: interrupted; the firmware is not signed"),
            std::string::npos);
}

// The name given is a pattern: out.hex becomes out-PLACE-N.hex. As out-emu-1-1.hex is there
// already, the first board's data goes to number 2 and the second board's to number 3.
TEST_F(WatchTest, ReadWritesAFilePerBoardAndNeverOverwritesOne) {
  bench.PlugAt(0, 1s);
  bench.SwapBoardsAfterWork(0s, 2s, BenchBoard{}, 2);
  const std::string existing = WriteFile("out-emu-1-1.hex", "keep me");
  const CliResult result = Watch({"watch", "read", PathOf("out.hex"), "--count", "2"});
  EXPECT_EQ(result.status, 0) << result.err;
  std::ifstream kept(existing);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
  EXPECT_TRUE(std::filesystem::exists(PathOf("out-emu-1-2.hex")));
  EXPECT_TRUE(std::filesystem::exists(PathOf("out-emu-1-3.hex")));
}

// Each case must end with status 2 and exactly one line on the error stream. No board is plugged,
// so a station that took the arguments by mistake would wait for one until the bound in Watch
// stops it and fails the test.
TEST_F(WatchTest, UsageErrors) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--all", "watch", "upload", file},
       "vantro-cli: watch takes no --all: it works on every board that appears (--device PLACE "
       "keeps it to one place). See vantro-cli help watch."},
      {{"watch", "upload", file, "--serial", "0x7FF2"},
       "vantro-cli: --serial: the address 0x7FF2 is not aligned to 4. See vantro-cli help watch."},
      {{"watch", "upload", file, "--serial", "32752"},
       "vantro-cli: --serial 32752: write addresses with 0x: 0x32752 or 0x7FF0 (decimal). See "
       "vantro-cli help watch."},
      {{"watch", "upload", file, "--serial-file", PathOf("serial")},
       "vantro-cli: --serial-file needs --serial ADDR[:START[:STEP]]. See vantro-cli help "
       "watch."},
      {{"--emulated", "--emulated-state", PathOf("chips"), "watch", "upload", file},
       "vantro-cli: the emulated bench brings fresh boards; --emulated-state is for single "
       "commands. See vantro-cli help watch."},
      {{"watch", "upload", file, "--count", "0"},
       "vantro-cli: --count takes 1 to 1000000, not \"0\". See vantro-cli help watch."},
      {{"watch", "--stop-after-failures", "1000001", "upload", file},
       "vantro-cli: --stop-after-failures takes 0 to 1000000, not \"1000001\". See vantro-cli "
       "help watch."},
      {{"watch"},
       "vantro-cli: watch needs a command: upload, verify or read, or --job FILE. See vantro-cli "
       "help watch."},
      {{"watch", "detect"},
       "vantro-cli: watch runs upload, verify or read, not 'detect'. See vantro-cli help watch."},
      {{"watch", "upload"}, "vantro-cli: watch upload needs FILE. See vantro-cli help watch."},
  };
  for (const Case& c : cases) {
    const CliResult result = Watch(c.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.ErrLines(), Lines{c.error}) << result.err;
  }
}

// Both stations get the same START of 500 and STEP of 2. The first writes 500 and leaves 502 in
// the file; the second goes on from there in spite of its START and leaves 504.
TEST_F(WatchTest, TheSerialFileCarriesTheNumbersAcrossStations) {
  const std::string serials = PathOf("serial.txt");
  // One board at each of two places, one station after the other, each kept to its place, so
  // that the second station never meets a board that the first one's operator is swapping.
  bench.PlugAt(0, 1s);
  bench.PlugAt(1, 1s);
  for (const char* place : {"emu-1", "emu-2"}) {
    stopFlag = false;
    const CliResult result = Watch({"--device", place, "watch", "upload", file, "--count", "1",
                                    "--serial", "0x7FF0:500:2", "--serial-file", serials});
    ASSERT_EQ(result.status, 0) << result.err;
  }
  std::vector<std::uint32_t> numbers;
  for (const char* place : {"emu-1", "emu-2"}) {
    // Going through the places in the order of the stations keeps the numbers in the order they
    // were given, so the comparison below also shows which station used which.
    for (const EmulatedDevice* board : Boards(place)) {
      if (board->IsSigned())
        numbers.push_back(SerialOnChip(*board));
    }
  }
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{500, 502}));
  // The file holds the next number to use, not the last one used.
  std::ifstream in(serials);
  std::string next;
  std::getline(in, next);
  EXPECT_EQ(next, "504");
}

// Programs the firmware into the board's area as a programmer would, with a serial number.
void ProgramFirmware(EmulatedDevice& device, const Firmware& firmware,
                     std::optional<std::uint32_t> serial) {
  for (std::uint32_t a = 0x0800; a <= device.flashEnd(); ++a) {
    const std::uint8_t byte = firmware.Expected(a);
    device.ProgramFlash(a, std::span<const std::uint8_t>(&byte, 1));
  }
  // Comes after the firmware, since the loop above covers the number's 4 bytes as well.
  if (serial) {
    for (std::uint32_t offset = 0; offset < 4; ++offset) {
      // The lowest byte goes first, the reverse of SerialOnChip: 100 becomes 64 00 00 00 in hex.
      const std::uint8_t byte = (*serial >> (8 * offset)) & 0xFF;
      device.ProgramFlash(kSerialAddress + offset, std::span<const std::uint8_t>(&byte, 1));
    }
  }
}

// Four boards arrive at 1, 30, 60 and 90 s. The file's time changes at the second and its content
// at the third, yet all four must hold the firmware of the first, and every record must carry its
// digest.
TEST_F(WatchTest, TheStationFlashesTheFileAsLoadedAtItsStartAndTellsAChangeOnce) {
  const std::string log = PathOf("boards.jsonl");
  // Taken before the station runs, because the file is overwritten during the run and could not be
  // read back for the digest afterwards.
  std::ifstream in(file, std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  Firmware other;
  other.Fill(0x0800, PatternBytes(0x40, 99));
  // Each change happens when its board is plugged in, before the station sees that board.
  auto onPlug = [](std::function<void()> change) {
    // The change is copied into the board's function, since the function runs later, when the
    // bench plugs the board, and the parameter is gone by then.
    return BenchBoard{Chip::Pic18F4550, DeviceMode::Bootloader,
                      [change](EmulatedDevice&) { change(); }};
  };
  bench.PlugAt(0, 1s);
  // The same bytes with a new time: no change.
  bench.PlugAt(1, 30s, onPlug([&] {
                 // An hour is far more than the resolution of any file time, so the new time is
                 // sure to be seen as different. That nothing is told about it shows that the
                 // content decides.
                 std::filesystem::last_write_time(
                     file, std::filesystem::last_write_time(file) + std::chrono::hours(1));
               }));
  // Other bytes: a change, told once (the fourth board hears nothing more of it).
  bench.PlugAt(2, 60s, onPlug([&] { std::ofstream(file, std::ios::binary) << other.HexText(); }));
  // The place stands empty for 10 s, so the board at 90 s counts as a new one and becomes the
  // fourth.
  bench.UnplugAt(0, 80s);
  bench.PlugAt(0, 90s);
  const CliResult result = Watch({"--log", log, "watch", "upload", file, "--count", "4"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string told = file +
                           " changed on disk; this station keeps flashing the file as it was "
                           "loaded at its start";
  // This is the whole of the error stream, so the comparison fails both when the change is told
  // twice and when the new time alone is reported.
  EXPECT_EQ(result.ErrLines(), Lines{told});
  const Lines out = result.OutLines();
  // The file's name is printed when it is loaded. Once in the whole output means that it was not
  // loaded again for later boards.
  EXPECT_EQ(std::count(out.begin(), out.end(), "HEX-file-name : fw.hex"), 1) << result.out;
  EXPECT_EQ(out.front(), "HEX-file-name : fw.hex") << "loaded before the first board";
  for (const std::string place : {"emu-1", "emu-2", "emu-3"}) {
    for (const EmulatedDevice* board : Boards(place)) {
      EXPECT_TRUE(board->IsSigned()) << place;
      EXPECT_TRUE(AreaEquals(*board, firmware, 0x7FFF)) << place;
    }
  }
  const Lines records = ReadLines(log);
  ASSERT_EQ(records.size(), 4u);
  for (const std::string& line : records)
    EXPECT_EQ(ParseFlatJsonObject(line)->values.at("file_sha256"), Sha256Hex(original)) << line;
}

// After its own reset the station has to decide whether the device that comes back is the board it
// has just done. The 300 ms gap is too short to tell, so what the chip holds decides: the written
// firmware with number 100 is the same board, while a blank chip or another number is a new one.
TEST_F(WatchTest, ABoardSwappedWhileTheStationsResetReEnumeratesIsFlashed) {
  // The first board at the place is flashed with number 100 and reset; at its reset the
  // operator takes it out and puts `replacement` in 300 ms later (or leaves it, without one),
  // while the station's session still waits for the board to come back.
  struct Case {
    std::string name;
    // nullopt leaves the first board where it is. A function that does nothing is something else:
    // it stands for another board, which is blank.
    std::optional<std::function<void(EmulatedDevice&)>> replacement;
    bool flashed;  // the device that is there after the reset
  };
  const Firmware& written = firmware;
  const std::vector<Case> cases = {
      {"the same board, back in its application firmware", std::nullopt, false},
      {"the same board, in its bootloader, with the bytes and the number written",
       [&](EmulatedDevice& d) { ProgramFirmware(d, written, 100); }, false},
      {"a new board, blank", [](EmulatedDevice&) {}, true},
      {"a new board with the same firmware and another number",
       [&](EmulatedDevice& d) { ProgramFirmware(d, written, 99); }, true},
  };
  // Each case has a place of its own, so the boards of one case can't be mistaken for those of
  // another. The bench is made with 4 places, so a fifth case needs a larger bench.
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.name);
    const std::string place = EmulatedBench::PlaceOf(index);
    EmulatedBench& onBench = bench;
    // Copied, because the functions below keep it and run at the plug and at the reset.
    const auto replacement = c.replacement;
    bench.PlugAt(index, bench.clock().Now() + 1s,
                 BenchBoard{Chip::Pic18F4550, DeviceMode::Bootloader,
                            [&onBench, index, replacement](EmulatedDevice& first) {
                              if (!replacement)
                                return;
                              first.onReset = [&onBench, &first, index, replacement](DeviceMode) {
                                // The board's own clock is asked, since a place's clock may have
                                // run ahead of the bench's. The swap then falls at the moment of
                                // the reset as the session sees it.
                                const DeviceDuration now = first.clock().Now();
                                onBench.UnplugAt(index, now);
                                onBench.PlugAt(index, now + 300ms,
                                               BenchBoard{Chip::Pic18F4550, DeviceMode::Bootloader,
                                                          *replacement});
                                // Out at the reset itself, before the session goes on.
                                while (onBench.Occupied(EmulatedBench::PlaceOf(index)))
                                  std::this_thread::yield();
                              };
                            }});
    stopFlag = false;
    // Where the device after the reset is the same board, --count 2 is not reached and this stop
    // ends the station. In the other cases the second good board ends it sooner.
    stopAt = bench.clock().Now() + 120s;
    const CliResult result = Watch({"--device", place, "watch", "upload", file, "--reset",
                                    "--serial", "0x7FF0:100", "--count", "2"});
    EXPECT_EQ(result.status, 0) << result.err;
    const auto boards = Boards(place);
    ASSERT_EQ(boards.size(), c.replacement ? 2u : 1u);
    EXPECT_TRUE(boards[0]->IsSigned());
    EXPECT_EQ(SerialOnChip(*boards[0]), 100u);
    if (c.replacement) {
      // A board taken for the one just flashed must not be erased at all, while a new one gets the
      // full 480 erases.
      EXPECT_EQ(Erases(*boards[1]), c.flashed ? (0x7FFFu + 1 - 0x0800) / 64 : 0u);
      if (c.flashed) {
        EXPECT_TRUE(boards[1]->IsSigned());
        EXPECT_EQ(SerialOnChip(*boards[1]), 101u);
        EXPECT_NE(result.out.find("[" + place + "] board 2 arrived: upload"), std::string::npos)
            << result.out;
      }
    }
    EXPECT_EQ(result.OutLines().back().rfind(
                  std::string("station ended: ") + (c.flashed ? "2" : "1") + " ok, 0 failed", 0),
              0u)
        << result.out;
  }
}

// Here the gap is 2 s rather than the 300 ms of the swap test, and the blank board arrives while
// the session may still be waiting for the first one to come back. It must be flashed as a board
// of its own.
TEST_F(WatchTest, WithResetTheEmulatedOperatorsNextBoardIsFlashed) {
  // The operator of --emulated: the board that ran the reset is unplugged after it, a fresh
  // blank one comes 2 s later, inside --wait.
  bench.PlugAt(0, 1s);
  bench.SwapBoardsAfterWork(0s, 2s, BenchBoard{}, 2);
  const CliResult result = Watch({"watch", "upload", file, "--reset", "--count", "2"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto boards = Boards("emu-1");
  ASSERT_EQ(boards.size(), 2u);
  for (const EmulatedDevice* board : boards) {
    EXPECT_TRUE(board->IsSigned());
    EXPECT_EQ(Erases(*board), (0x7FFFu + 1 - 0x0800) / 64);
  }
}

// The operator pulls the board out at the 200th packet of its first session and puts it (or
// another) back `back` later; the session goes on for `stall` of device time (a transfer that
// times out) before that packet, which goes out only once the bench has the place empty, so
// that the board leaves at that very point of its work.
class PullingLibrary : public ForwardingLibrary {
 public:
  // The bench is kept by reference and has to outlive the library. Both durations are counted from
  // the pull, so with a stall of 2 s and a return after 2.5 s the place is filled again half a
  // second after the stall ends.
  PullingLibrary(std::unique_ptr<UsbLibrary> inner, EmulatedBench& bench, std::size_t index,
                 DeviceDuration stall, DeviceDuration back)
      : ForwardingLibrary(std::move(inner)),
        bench_(bench),
        index_(index),
        stall_(stall),
        back_(back) {}
  std::uint32_t MPUSBWrite(PipeHandle pipe, const void* data, std::uint32_t length,
                           std::uint32_t* sent, std::uint32_t timeoutMs) override {
    // Equal to 200, not at least 200, so that the board is pulled once and the writes after it go
    // straight through.
    if (++writes_ == 200) {
      const std::string place = EmulatedBench::PlaceOf(index_);
      DeviceClock& clock = bench_.ClockAt(place);
      bench_.UnplugAt(index_, clock.Now());
      bench_.PlugAt(index_, clock.Now() + back_);
      // The bench carries out the unplug on its own, so this waits until it is done. Without it
      // the packet below could still reach the board, and the length of the stall would no longer
      // fix when the work ends.
      while (bench_.Occupied(place))
        std::this_thread::yield();
      // Has to come after both calls are placed: their times are taken from the clock as it stood
      // before the stall.
      clock.Wait(stall_);
    }
    return ForwardingLibrary::MPUSBWrite(pipe, data, length, sent, timeoutMs);
  }

 private:
  EmulatedBench& bench_;
  std::size_t index_;
  DeviceDuration stall_;
  DeviceDuration back_;
  std::size_t writes_ = 0;
};

TEST_F(WatchTest, ABoardPulledDuringItsWorkAndPutBackWithinASecondOfItsEndIsNotStartedAgain) {
  // Both boards are pulled and their work ends 2 s later. emu-1's is back half a second after
  // that end (empty for 2.5 s, but only 0.5 s of it with the work ended): the same board.
  // emu-2's is back 3 s after the end: a new board.
  bench.PlugAt(0, 1s);
  bench.PlugAt(1, 1s);
  // Counts how often each place was opened. operator[] starts a new place at 0, so the test below
  // is true for the first session alone, and boards that follow get the plain library.
  std::map<std::string, std::size_t> sessions;
  wrapBackend = [&](std::unique_ptr<cli::Backend> inner) -> std::unique_ptr<cli::Backend> {
    return std::make_unique<WrappingBackend>(
        std::move(inner),
        [&](const std::string& place,
            std::unique_ptr<UsbLibrary> library) -> std::unique_ptr<UsbLibrary> {
          if (place.empty() || ++sessions[place] != 1)
            return library;
          const bool first = place == "emu-1";
          // The index has to fit the place that is being opened, 0 for emu-1 and 1 for emu-2, or
          // the wrong board would be pulled.
          return std::make_unique<PullingLibrary>(
              std::move(library), bench, first ? 0 : 1, 2s,
              first ? DeviceDuration(2500ms) : DeviceDuration(5s));
        });
  };
  stopAt = 60s;
  const CliResult result = Watch({"watch", "upload", file});
  EXPECT_EQ(result.status, 1) << result.err;
  ASSERT_EQ(Boards("emu-1").size(), 2u);
  ASSERT_EQ(Boards("emu-2").size(), 2u);
  EXPECT_FALSE(Boards("emu-1")[0]->IsSigned());
  // No packet at all, not even one that asks who the board is: the station decided by how long the
  // place was empty.
  EXPECT_TRUE(Boards("emu-1")[1]->receivedPackets().empty()) << "taken for the same board";
  EXPECT_TRUE(Boards("emu-2")[1]->IsSigned()) << "a new board after a second of emptiness";
  EXPECT_EQ(result.out.find("[emu-1] board 2 arrived"), std::string::npos) << result.out;
  // The two failures are the boards that were pulled, and the one good board is the second at
  // emu-2.
  EXPECT_EQ(result.OutLines().back().rfind("station ended: 1 ok, 2 failed, 0 skipped; ", 0), 0u)
      << result.out;
}

// Two ways to spare boards. A fault in the arguments and the file is found before the first board,
// with status 4 and no packet sent. A fault that shows on the boards ends the station after three
// failures in a row.
TEST_F(WatchTest, WhatWouldFailEveryBoardIsRefusedAtTheStart) {
  // The serial number's place holds data of the file (SampleFirmware fills 0x0800 on).
  bench.PlugAt(0, 1s);
  const CliResult result = Watch({"watch", "upload", file, "--serial", "0x0800", "--count", "1"});
  EXPECT_EQ(result.status, 4);
  EXPECT_EQ(result.ErrLines(),
            Lines{"vantro-cli: the file holds data at the serial number's address 0x0800 (give "
                  "--serial-overwrite to write the number over it)"});
  EXPECT_EQ(result.out.find("arrived"), std::string::npos) << result.out;
  for (const EmulatedDevice* board : Boards("emu-1"))
    EXPECT_TRUE(board->receivedPackets().empty());

  // Boards that all fail: the station ends after the third in a row.
  const BenchBoard failing{Chip::Pic18F4550, DeviceMode::Bootloader, [](EmulatedDevice& d) {
                             d.AddFault(Fault::AtExchange(200, FaultKind::Detach));
                           }};
  bench.PlugAt(1, bench.clock().Now() + 1s, failing);
  // No limit is given here, unlike in the other tests: every board is followed by another that
  // fails, so nothing but --stop-after-failures brings this station to its end.
  bench.SwapBoardsAfterWork(0s, 2s, failing);
  stopFlag = false;
  // The good board of the first part is still at emu-1. Kept to emu-2, the station can't flash it
  // and break the row of failures.
  const CliResult stopped =
      Watch({"--device", "emu-2", "watch", "upload", file, "--stop-after-failures", "3"});
  EXPECT_EQ(stopped.status, 1) << stopped.err;
  const Lines err = stopped.ErrLines();
  EXPECT_NE(std::find(err.begin(), err.end(),
                      "vantro-cli: 3 boards in a row failed: the station starts no further "
                      "board (--stop-after-failures 3)"),
            err.end())
      << stopped.err;
  EXPECT_EQ(stopped.OutLines().back().rfind("station ended: 0 ok, 3 failed, 0 skipped; ", 0), 0u)
      << stopped.out;
  std::size_t flashed = 0;
  // The operator may have put in a fourth board before the station ended, so the boards that were
  // sent something are counted, not those that were plugged.
  for (const EmulatedDevice* board : Boards("emu-2"))
    flashed += board->receivedPackets().empty() ? 0 : 1;
  EXPECT_EQ(flashed, 3u);
}

// The expected number is worked out from the firmware, so the test holds when SampleFirmware
// changes. A block counts as soon as one of its 64 bytes is filled: data from 0x0800 to 0x0840 is
// 65 bytes and makes 2 blocks.
TEST_F(WatchTest, OnlyUsedSaysHowManyBlocksOnTheOperatorsLine) {
  std::size_t blocks = 0;
  for (std::uint32_t block = 0x0800; block < 0x8000; block += 64) {
    bool used = false;
    for (std::uint32_t a = block; a < block + 64; ++a)
      used = used || firmware.Filled(a);
    blocks += used ? 1 : 0;
  }
  bench.PlugAt(0, 1s);
  const CliResult result = Watch({"watch", "upload", file, "--only-used", "--count", "1"});
  ASSERT_EQ(result.status, 0) << result.err;
  const Lines out = result.OutLines();
  EXPECT_NE(std::find(out.begin(), out.end(),
                      "[emu-1] ok, only " + std::to_string(blocks) + " blocks (8.3 s): unplug it"),
            out.end())
      << result.out;
}

// A station's job: the file it names checked by its SHA-256 before the first board, the job's
// options in force, and every record naming the job, the station, the lot, the operator, the
// label and the digest of what was verified.
class JobTest : public WatchTest {
 protected:
  // A job beside the firmware, with the required keys and whatever the case adds.
  std::string WriteJob(const std::string& more, const std::string& sha256 = "") {
    // The digest is that of the file as it is on disk at this moment, unless the caller gives
    // another. So the firmware has to be there when a job is written, and a change made to it
    // afterwards makes the job refuse it.
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // `more` is put in as raw JSON members without a leading comma, for example "count":3. An
    // empty one adds nothing, so no comma is left hanging before the closing brace.
    jobText = R"({"name":"blink v3","firmware":"fw.hex","sha256":")" +
              (sha256.empty() ? Sha256Hex(bytes) : sha256) + R"(","log":"boards.jsonl")" +
              (more.empty() ? "" : "," + more) + "}";
    // The name is the same every time, so each call replaces the job before it.
    return WriteFile("line.vantro-job", jobText);
  }
  // The exact text of the last job written, from which the test works out the job_sha256 that a
  // record must carry.
  std::string jobText;
};

// The application area of a board as it holds it, 0x0800 to its end.
std::string AreaBytes(const EmulatedDevice& board) {
  // The number's bytes are included, so two boards with the same firmware and different numbers
  // give different digests.
  std::string bytes;
  for (std::uint32_t a = 0x0800; a <= board.flashEnd(); ++a)
    bytes.push_back(static_cast<char>(board.FlashByte(a)));
  return bytes;
}

TEST_F(JobTest, JobCheckSaysWhetherTheJobIsCompleteAndItsFirmwareTheFileItNames) {
  const std::string job = WriteJob(R"("serial":"0x7FF0:1000","station":"bench 2")");
  CliResult result = Watch({"job", "check", job});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.OutLines(),
            Lines{job + ": job \"blink v3\" is complete; " + file + " is its firmware (SHA-256 " +
                  Sha256Hex(firmware.HexText()) + ")"});

  struct Case {
    std::string more;
    std::string sha256;
    int status;
    std::string error;
  };
  // 64 hex digits have the form of a SHA-256, so the job itself is in order and the refusal is
  // about the file: status 4, where a fault in the job gives 2.
  const std::string other(64, 'a');
  const std::vector<Case> cases = {
      {"", other, 4,
       "vantro-cli: " + file + " is not the file this job names (SHA-256 " +
           Sha256Hex(firmware.HexText()) + ", expected " + other + "); nothing was written"},
      {R"("retry":"one")", "", 2,
       "vantro-cli: " + job +
           R"(: "retry": must be a number, not a string. See vantro-cli help job.)"},
      {R"("count":3)", "", 2, ""},
  };
  for (const Case& c : cases) {
    WriteJob(c.more, c.sha256);
    result = Watch({"job", "check", job});
    EXPECT_EQ(result.status, c.status) << c.more;
    // An empty error marks the case whose message is compared in part: it is enough that it names
    // the key.
    if (!c.error.empty())
      EXPECT_EQ(result.ErrLines(), Lines{c.error}) << c.more;
    else
      EXPECT_NE(result.err.find(R"("count": not a key of a job)"), std::string::npos) << result.err;
  }
  // The job has to be written first, since WriteJob reads the firmware for its digest. What is
  // checked then is a good job whose file has gone missing, which gives status 4 like a file that
  // differs.
  WriteJob("");
  std::filesystem::remove(file);
  result = Watch({"job", "check", job});
  EXPECT_EQ(result.status, 4);
  EXPECT_TRUE(NoPacketSent());
}

// The job brings the firmware, the log and the options; the command line adds what changes from
// run to run, the count, the operator and the label. The records must show both.
TEST_F(JobTest, WatchJobRunsTheJobAndEveryRecordNamesTheJobTheOperatorAndWhatWasVerified) {
  bench.PlugAt(0, 1s);
  bench.PlugAt(1, 2s);
  const std::string job =
      WriteJob(R"("serial":"0x7FF0:500","station":"bench 2","lot":"L-0412","retry":1)");
  const CliResult result =
      Watch({"watch", "--job", job, "--count", "2", "--operator", "Ann", "--label", "B-7"});
  ASSERT_EQ(result.status, 0) << result.err;
  const Lines records = ReadLines(PathOf("boards.jsonl"));
  ASSERT_EQ(records.size(), 2u);
  std::set<std::string> areas;
  for (const std::string& line : records) {
    const std::optional<JsonObject> record = ParseFlatJsonObject(line);
    ASSERT_TRUE(record) << line;
    const std::string place = record->values.at("place");
    // One board per place lets the place in a record stand for the board, whose chip is then
    // compared with what the record says.
    ASSERT_EQ(Boards(place).size(), 1u);
    const EmulatedDevice& board = *Boards(place).front();
    EXPECT_EQ(record->values.at("serial"), std::to_string(SerialOnChip(board)));
    EXPECT_EQ(record->values.at("job"), "blink v3");
    EXPECT_EQ(record->values.at("job_sha256"), Sha256Hex(jobText));
    EXPECT_EQ(record->values.at("station"), "bench 2");
    EXPECT_EQ(record->values.at("lot"), "L-0412");
    EXPECT_EQ(record->values.at("operator"), "Ann");
    EXPECT_EQ(record->values.at("label"), "B-7");
    EXPECT_EQ(record->values.at("host"), HostName());
    // The digest of what the chip holds now: each board's differs by its number.
    EXPECT_EQ(record->values.at("area_sha256"), Sha256Hex(AreaBytes(board)));
    areas.insert(record->values.at("area_sha256"));
  }
  // Both digests were matched to their chips above. Two different values show that each was taken
  // per board, with its number, and not once from the file.
  EXPECT_EQ(areas.size(), 2u);
}

TEST_F(JobTest, UnderOnlyUsedTheRecordCarriesTheDigestOfTheUsedBlocks) {
  bench.PlugAt(0, 1s);
  const std::string job = WriteJob(R"("only_used":true)");
  const CliResult result = Watch({"watch", "--job", job, "--count", "1"});
  ASSERT_EQ(result.status, 0) << result.err;
  const Lines records = ReadLines(PathOf("boards.jsonl"));
  ASSERT_EQ(records.size(), 1u);
  const std::optional<JsonObject> record = ParseFlatJsonObject(records.front());
  ASSERT_TRUE(record);
  const EmulatedDevice& board = *Boards("emu-1").front();
  std::string used;
  // Builds the text the digest is taken over: the used blocks in ascending order, each with all of
  // its 64 bytes as the chip holds them, those the file does not fill included.
  for (std::uint32_t block = 0x0800; block <= board.flashEnd(); block += 64) {
    bool filled = false;
    for (std::uint32_t a = block; a < block + 64; ++a)
      filled = filled || firmware.Filled(a);
    // The test of filled in the loop's condition skips an unused block altogether.
    for (std::uint32_t a = block; filled && a < block + 64; ++a)
      used.push_back(static_cast<char>(board.FlashByte(a)));
  }
  EXPECT_EQ(record->values.at("used_blocks_sha256"), Sha256Hex(used));
  // The record has one digest or the other. The blocks left out were not verified, so a digest of
  // the whole area would claim too much.
  EXPECT_EQ(record->values.count("area_sha256"), 0u);
  // Nothing of a job was given: null.
  EXPECT_EQ(record->values.at("operator"), "null");
  // JSON null and the string "null" look alike in values; isString tells them apart.
  EXPECT_FALSE(record->isString.at("operator"));
}

// A job is meant to settle everything that it can settle. This one names no wait, activate,
// stop-after-failures or lot, and those options are refused all the same, so leaving a key out
// does not open it to the command line.
TEST_F(JobTest, AJobTakesNoCommandAndNoOptionItSetsAndAnotherFileIsRefusedBeforeTheFirstBoard) {
  bench.PlugAt(0, 1s);
  const std::string job = WriteJob("");
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"watch", "--job", job, "upload", file},
       "vantro-cli: watch --job takes no command: a job is an upload station, with the firmware "
       "and options that the job file names. See vantro-cli help watch."},
      {{"watch", "--job", job, "--wait", "2"},
       "vantro-cli: watch --job takes no --wait: the job sets it (edit the job file to change "
       "it). See vantro-cli help watch."},
      {{"--log", PathOf("other.jsonl"), "watch", "--job", job},
       "vantro-cli: watch --job takes no --log: the job sets it (edit the job file to change "
       "it). See vantro-cli help watch."},
      {{"watch", "--job", job, "--activate"},
       "vantro-cli: watch --job takes no --activate: the job sets it (edit the job file to change "
       "it). See vantro-cli help watch."},
      {{"watch", "--job", job, "--stop-after-failures", "2"},
       "vantro-cli: watch --job takes no --stop-after-failures: the job sets it (edit the job "
       "file to change it). See vantro-cli help watch."},
      {{"watch", "--job", job, "--lot", "L-1"},
       "vantro-cli: watch --job takes no --lot: the job sets it (edit the job file to change "
       "it). See vantro-cli help watch."},
      {{"watch"},
       "vantro-cli: watch needs a command: upload, verify or read, or --job FILE. See vantro-cli "
       "help watch."},
      {{"watch", "--job", PathOf("none.vantro-job")},
       "vantro-cli: " + PathOf("none.vantro-job") +
           ": no such job file. See vantro-cli help watch."},
  };
  for (const Case& c : cases) {
    const CliResult result = Watch(c.arguments);
    EXPECT_EQ(result.status, 2) << c.error;
    EXPECT_EQ(result.ErrLines(), Lines{c.error}) << result.err;
  }
  // The file changed since the job was written: refused before the first board.
  WriteFile("fw.hex", firmware.HexText() + "\n");
  const CliResult changed = Watch({"watch", "--job", job});
  EXPECT_EQ(changed.status, 4);
  EXPECT_EQ(changed.ErrLines(),
            Lines{"vantro-cli: " + file + " is not the file this job names (SHA-256 " +
                  Sha256Hex(firmware.HexText() + "\n") + ", expected " +
                  Sha256Hex(firmware.HexText()) + "); nothing was written"});
  for (const EmulatedDevice* board : Boards("emu-1"))
    EXPECT_TRUE(board->receivedPackets().empty());
  // The refusal comes before the log is opened, so not even an empty log is left behind.
  EXPECT_FALSE(std::filesystem::exists(PathOf("boards.jsonl")));
}

// Three forms of the option: a digest that does not match gives status 4, the right one in
// capitals is accepted, and one that is too short is a usage error with status 2. The first is
// refused before anything is sent to the device.
TEST_F(CliBusTest, ExpectSha256RefusesAnotherFileBeforeAnyPacket) {
  AddDevice();
  const Firmware firmware = SampleFirmware();
  const std::string file = WriteFile("fw.hex", firmware.HexText());
  const std::string wrong(64, '0');
  CliResult result = Run({"upload", file, "--expect-sha256", wrong});
  EXPECT_EQ(result.status, 4);
  EXPECT_EQ(
      result.ErrLines(),
      Lines{"vantro-cli: " + file + " is not the file --expect-sha256 names (SHA-256 " +
            Sha256Hex(firmware.HexText()) + ", expected " + wrong + "); nothing was written"});
  EXPECT_TRUE(NoPacketSent());
  std::string upper = Sha256Hex(firmware.HexText());
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and a plain char may be negative.
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  result = Run({"upload", file, "--expect-sha256", upper});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Run({"upload", file, "--expect-sha256", "abc"}).status, 2);
}

// Three devices cover the three answers: a bootloader without a number, one with number 1005, and
// a board in its application firmware, for which no number is shown.
TEST_F(CliBusTest, ListAndDetectShowTheSerialNumberAndDeviceSerialFindsTheBoardHoldingIt) {
  AddDevice();
  AddDevice();
  AddDevice(Chip::Pic18F4550, 4, DeviceMode::Application);
  const std::string file = WriteFile("fw.hex", SampleFirmware().HexText());
  ASSERT_EQ(Run({"-d", "emu-2", "upload", file, "--serial", "0x7FF0:1005"}).status, 0);

  CliResult result = Run({"list", "--serial", "0x7FF0"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.OutLines(),
            (Lines{"emu-1  bootloader v4, no serial number at 0x7FF0",
                   "emu-2  bootloader v4, serial number #1005", "emu-3  application firmware"}));

  // The place is found by the number on the chip. emu-2 is not named in the arguments, so its name
  // in the answer shows that the search worked.
  result = Run({"--json", "-d", "serial:0x7FF0=1005", "detect", "--serial", "0x7FF0"});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::optional<JsonObject> object = ParseFlatJsonObject(result.OutLines().back());
  ASSERT_TRUE(object) << result.out;
  EXPECT_EQ(object->values.at("place"), "emu-2");
  EXPECT_EQ(object->values.at("serial"), "1005");
  EXPECT_EQ(object->values.at("message"), "bootloader v4, PIC18F4550, serial number #1005")
      << result.out;

  // No board holds 1006, although one holds the number before it. Status 3 stands for no such
  // board, and the message lists all that are attached.
  result = Run({"-d", "serial:0x7FF0=1006", "detect"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.ErrLines(),
            Lines{"vantro-cli: no board holds serial number #1006 at 0x7FF0 (attached: emu-1, "
                  "emu-2, emu-3)"});
}

// Outside watch: one device, --retry and --log, and verify --serial.
TEST_F(CliBusTest, RetryFlashesAgainAfterAFaultAndTheLogCountsTheAttempts) {
  EmulatedDevice& device = AddDevice();
  const Firmware firmware = SampleFirmware();
  const std::string file = WriteFile("fw.hex", firmware.HexText());
  // A changed byte in the first read-back: the first attempt finds a difference. (In 16-byte
  // reads: a long read that differs is read again in short ones before it counts.)
  Fault fault = Fault::OnCommand(kReadFlash, 0x0800, FaultKind::ChangedByte);
  // The fault strikes once, so the second attempt reads back clean. It is added again further
  // down, where the same upload without --retry has to fail.
  device.AddFault(fault);
  const std::string log = PathOf("log.jsonl");
  const CliResult result = Run({"upload", file, "--read-size", "16", "--retry", "1", "--log", log});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("attempt 1 of 2 failed (1 bytes not verified; the firmware is not "
                            "signed); flashing again from the start"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(device.IsSigned());
  EXPECT_TRUE(AreaEquals(device, firmware, 0x7FFF));
  const Lines records = ReadLines(log);
  // Both attempts belong to one upload and make one record, which gives the final status and the
  // number of attempts.
  ASSERT_EQ(records.size(), 1u);
  const auto record = ParseFlatJsonObject(records[0]);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->values.at("attempts"), "2");
  EXPECT_EQ(record->values.at("status"), "0");
  // Without --serial the key is left out of the record.
  EXPECT_EQ(record->values.count("serial"), 0u);

  // A transfer that stalls: the first attempt stops talking to the device, the second talks
  // again.
  device.AddFault(Fault::OnCommand(kReadFlash, 0x1000, FaultKind::StallRead));
  const CliResult stalled = Run({"upload", file, "--read-size", "16", "--retry", "1"});
  EXPECT_EQ(stalled.status, 0) << stalled.err;
  EXPECT_NE(stalled.err.find("attempt 1 of 2 failed"), std::string::npos) << stalled.err;
  EXPECT_TRUE(device.IsSigned());
  EXPECT_TRUE(AreaEquals(device, firmware, 0x7FFF));

  // Without --retry the fault fails the upload; a refused file is never retried.
  device.AddFault(fault);
  EXPECT_EQ(Run({"upload", file, "--read-size", "16"}).status, 1);
  // A HEX file with nothing but its end record is well formed but holds no data. Another attempt
  // can't change that, so it is refused once with status 4, and the word "attempt" must not
  // appear.
  const std::string empty = WriteFile("empty.hex", ":00000001FF\r\n");
  const CliResult refused = Run({"upload", empty, "--retry", "3"});
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.err.find("attempt"), std::string::npos);
}

// The number is not part of the file, so a plain verify finds a difference there. With --serial
// its 4 bytes are left out of the comparison and shown instead, in decimal: 0x12345678 is
// 305419896.
TEST_F(CliBusTest, VerifySerialLeavesTheNumberOutAndShowsIt) {
  EmulatedDevice& device = AddDevice();
  const Firmware firmware = SampleFirmware();
  const std::string file = WriteFile("fw.hex", firmware.HexText());
  ASSERT_EQ(Run({"upload", file, "--serial", "0x7FF0:0x12345678"}).status, 0);
  EXPECT_EQ(SerialOnChip(device), 0x12345678u);
  const CliResult plain = Run({"verify", file});
  EXPECT_EQ(plain.status, 1) << "the number differs from the file";
  const CliResult result = Run({"verify", file, "--serial", "0x7FF0"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("-- serial number #305419896 at 0x7FF0"), std::string::npos)
      << result.out;
  // A file with data where the number goes is refused, unless the number may overwrite it.
  Firmware full = firmware;
  // Read as a number, these bytes are 0x04030201. That the chip holds 1 at the end therefore shows
  // that the number, which starts at 1 when none is given, was written over the file's data.
  full.Fill(0x7FF0, {1, 2, 3, 4});
  const std::string occupied = WriteFile("full.hex", full.HexText());
  EXPECT_EQ(Run({"upload", occupied, "--serial", "0x7FF0"}).status, 4);
  EXPECT_EQ(Run({"upload", occupied, "--serial", "0x7FF0", "--serial-overwrite"}).status, 0);
  EXPECT_EQ(SerialOnChip(device), 1u);
}

}  // namespace
}  // namespace vantro::testing
