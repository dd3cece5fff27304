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
#include "emulator/emulated_bench.h"
#include "core/sha256.h"
#include "tests/cli/cli_fixture.h"

namespace vantro::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kSerialAddress = 0x7FF0;

std::uint32_t SerialOnChip(const EmulatedDevice& device, std::uint32_t address = kSerialAddress) {
  std::uint32_t number = 0;
  for (std::uint32_t offset = 0; offset < 4; ++offset)
    number |= std::uint32_t{device.FlashByte(address + offset)} << (8 * offset);
  return number;
}

// The area holds the firmware, but for the serial number's 4 bytes.
bool AreaEqualsButSerial(const EmulatedDevice& device, const Firmware& firmware) {
  for (std::uint32_t a = 0x0800; a <= device.flashEnd(); ++a) {
    if (a >= kSerialAddress && a < kSerialAddress + 4)
      continue;
    if (device.FlashByte(a) != firmware.Expected(a))
      return false;
  }
  return true;
}

std::size_t Erases(const EmulatedDevice& device) {
  return PacketsWithCommand(device, kEraseFlash).size();
}

Lines ReadLines(const std::string& path) {
  std::ifstream in(path);
  Lines lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

class WatchTest : public CliBusTest {
 protected:
  WatchTest() : bench(3, EmulatedBench::Time::Virtual) {
    firmware = SampleFirmware();
    file = WriteFile("fw.hex", firmware.HexText());
    clock = EightPointThreeSecondsPerReading;
    stop = &stopFlag;
  }

  CliResult Watch(const std::vector<std::string>& arguments) {
    return RunCliWith(
        arguments,
        [this]() -> std::unique_ptr<cli::Backend> {
          std::unique_ptr<cli::Backend> backend = std::make_unique<cli::BenchBackend>(bench);
          return wrapBackend ? wrapBackend(std::move(backend)) : std::move(backend);
        },
        stop, false, clock);
  }

  // Stops the station (as Ctrl+C does) once the bench's time has reached `at`.
  std::thread StopAt(DeviceDuration at) {
    return std::thread([this, at] {
      while (bench.clock().Now() < at)
        std::this_thread::yield();
      stopFlag = true;
    });
  }

  std::vector<const EmulatedDevice*> Boards(const std::string& place) {
    return bench.BoardsAt(place);
  }

  EmulatedBench bench;
  Firmware firmware;
  std::string file;
  std::atomic<bool> stopFlag{false};
};

TEST_F(WatchTest, StaggeredBoardsAreEachFlashedOnceWithTheirOwnNumberAndRecord) {
  bench.PlugAt(0, 1s);
  bench.PlugAt(1, 3s);
  bench.PlugAt(2, 5s);
  bench.SwapBoardsAfterWork(0s, 2s, BenchBoard{}, 2);
  const std::string log = PathOf("boards.jsonl");
  const CliResult result =
      Watch({"watch", "upload", file, "--count", "6", "--serial", "0x7FF0:1000", "--log", log});
  ASSERT_EQ(result.status, 0) << result.err;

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
      EXPECT_TRUE(bySerial.emplace(serial, board).second) << "number " << serial << " twice";
      placeOf[serial] = place;
    }
  }
  // Numbers in the order the boards were started.
  std::vector<std::uint32_t> numbers;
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
  const auto tally = std::find_if(out.begin(), out.end(), [](const std::string& line) {
    return line.rfind("1 ok, 0 failed, 0 skipped; ", 0) == 0;
  });
  EXPECT_NE(tally, out.end());
  EXPECT_EQ(out.back().rfind("station ended: 6 ok, 0 failed, 0 skipped; ", 0), 0u) << out.back();

  // One record per board, each matching its chip.
  const Lines records = ReadLines(log);
  ASSERT_EQ(records.size(), 6u);
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const std::string& line : records) {
    const std::optional<JsonObject> record = ParseFlatJsonObject(line);
    ASSERT_TRUE(record) << line;
    const std::uint32_t serial =
        static_cast<std::uint32_t>(std::stoul(record->values.at("serial")));
    ASSERT_EQ(bySerial.count(serial), 1u) << line;
    EXPECT_EQ(record->values.at("place"), placeOf[serial]);
    EXPECT_EQ(record->values.at("command"), "upload");
    EXPECT_EQ(record->values.at("result"), "ok");
    EXPECT_EQ(record->values.at("status"), "0");
    EXPECT_EQ(record->values.at("attempts"), "1");
    EXPECT_EQ(record->values.count("serial_skipped"), 0u) << "a good board's number is used";
    EXPECT_EQ(record->values.at("file"), file);
    EXPECT_EQ(record->values.at("file_sha256"), Sha256Hex(bytes));
    EXPECT_EQ(record->values.at("time").size(), std::string("2026-12-20T17:40:12.345Z").size());
    EXPECT_EQ(record->values.at("time").back(), 'Z');
  }
}

TEST_F(WatchTest, ABoardLeftInPlaceIsNotFlashedTwice) {
  bench.PlugAt(0, 1s);
  std::thread stopper = StopAt(300s);
  const CliResult result = Watch({"watch", "upload", file});
  stopper.join();
  EXPECT_EQ(result.status, 0) << "Ctrl+C is the station's normal end\n" << result.err;
  ASSERT_EQ(Boards("emu-1").size(), 1u);
  EXPECT_EQ(Erases(*Boards("emu-1")[0]), (0x7FFFu + 1 - 0x0800) / 64);
  EXPECT_EQ(result.OutLines().back().rfind("station ended: 1 ok, 0 failed, 0 skipped; ", 0), 0u)
      << result.out;
}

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
  for (const std::string place : {"emu-1", "emu-2"}) {
    for (const EmulatedDevice* board : Boards(place)) {
      if (board->IsSigned())
        used.insert(SerialOnChip(*board));
    }
  }
  EXPECT_EQ(used.count(2), 0u);
  EXPECT_EQ(used.size(), 3u);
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

TEST_F(WatchTest, ActivateHandsAnApplicationBoardOverAndWithoutItTheBoardIsSkipped) {
  const BenchBoard application{Chip::Pic18F4550, DeviceMode::Application, {}};
  bench.PlugAt(0, 1s, application);
  bench.UnplugAt(0, 30s);
  {
    std::thread stopper = StopAt(60s);
    const CliResult skipped = Watch({"watch", "upload", file});
    stopper.join();
    EXPECT_EQ(skipped.status, 0) << skipped.err;
    EXPECT_NE(skipped.out.find("[emu-1] skipped, application firmware: unplug it"),
              std::string::npos)
        << skipped.out;
    EXPECT_EQ(Erases(*Boards("emu-1")[0]), 0u);
  }
  bench.PlugAt(0, bench.clock().Now() + 3s, application);
  stopFlag = false;
  const CliResult result = Watch({"watch", "--activate", "upload", file, "--count", "1"});
  EXPECT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(Boards("emu-1").size(), 2u);
  const EmulatedDevice& board = *Boards("emu-1")[1];
  EXPECT_EQ(PacketsWithCommand(board, kActivateBootloader).size(), 1u);
  EXPECT_TRUE(board.IsSigned());
  EXPECT_TRUE(AreaEquals(board, firmware, 0x7FFF));
}

TEST_F(WatchTest, TheBellRingsOnceForAGoodBoardAndThriceForAFailedOne) {
  bench.PlugAt(0, 1s);
  bench.PlugAt(1, 1s, BenchBoard{Chip::Pic18F4550, DeviceMode::Bootloader, [](EmulatedDevice& d) {
                                   d.AddFault(Fault::AtExchange(200, FaultKind::Detach));
                                 }});
  std::thread stopper = StopAt(60s);
  const CliResult result = Watch({"watch", "--bell", "upload", file});
  stopper.join();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\a'), 4) << result.err;
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\a'), 0);
  const CliResult quiet = Watch({"watch", "upload", file, "--count", "1"});
  EXPECT_EQ(std::count(quiet.err.begin(), quiet.err.end(), '\a'), 0);
}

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

TEST_F(WatchTest, DeviceKeepsTheStationToOnePlace) {
  bench.PlugAt(0, 1s);
  bench.PlugAt(1, 1s);
  const CliResult result = Watch({"--device", "emu-2", "watch", "upload", file, "--count", "1"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Erases(*Boards("emu-1")[0]), 0u);
  EXPECT_TRUE(Boards("emu-2")[0]->IsSigned());
}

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

TEST_F(WatchTest, CtrlCMidFlashGivesTheTallyAndSignsNothingUnverified) {
  bench.PlugAt(0, 1s);
  bench.PlugAt(1, 1s);
  wrapBackend = [this](std::unique_ptr<cli::Backend> inner) {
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

TEST_F(WatchTest, UsageErrors) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--all", "watch", "upload", file},
       "vantro-cli: watch takes no --all: it works on every board that appears (--device PLACE "
       "keeps it to one place)"},
      {{"watch", "upload", file, "--serial", "0x7FF2"},
       "vantro-cli: --serial: the address 0x7FF2 is not aligned to 4"},
      {{"watch", "upload", file, "--serial-file", PathOf("serial")},
       "vantro-cli: --serial-file needs --serial ADDR[:START[:STEP]]"},
  };
  for (const Case& c : cases) {
    const CliResult result = Watch(c.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.ErrLines(), Lines{c.error}) << result.err;
  }
}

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
    for (const EmulatedDevice* board : Boards(place)) {
      if (board->IsSigned())
        numbers.push_back(SerialOnChip(*board));
    }
  }
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{500, 502}));
  std::ifstream in(serials);
  std::string next;
  std::getline(in, next);
  EXPECT_EQ(next, "504");
}

// Outside watch: one device, --retry and --log, and verify --serial.
TEST_F(CliBusTest, RetryFlashesAgainAfterAFaultAndTheLogCountsTheAttempts) {
  EmulatedDevice& device = AddDevice();
  const Firmware firmware = SampleFirmware();
  const std::string file = WriteFile("fw.hex", firmware.HexText());
  // A changed byte in the first read-back: the first attempt finds a difference. (In 16-byte
  // reads: a long read that differs is read again in short ones before it counts.)
  Fault fault = Fault::OnCommand(kReadFlash, 0x0800, FaultKind::ChangedByte);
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
  ASSERT_EQ(records.size(), 1u);
  const auto record = ParseFlatJsonObject(records[0]);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->values.at("attempts"), "2");
  EXPECT_EQ(record->values.at("status"), "0");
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
  const std::string empty = WriteFile("empty.hex", ":00000001FF\r\n");
  const CliResult refused = Run({"upload", empty, "--retry", "3"});
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.err.find("attempt"), std::string::npos);
}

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
  full.Fill(0x7FF0, {1, 2, 3, 4});
  const std::string occupied = WriteFile("full.hex", full.HexText());
  EXPECT_EQ(Run({"upload", occupied, "--serial", "0x7FF0"}).status, 4);
  EXPECT_EQ(Run({"upload", occupied, "--serial", "0x7FF0", "--serial-overwrite"}).status, 0);
  EXPECT_EQ(SerialOnChip(device), 1u);
}

}  // namespace
}  // namespace vantro::testing
