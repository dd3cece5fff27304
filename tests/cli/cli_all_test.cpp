// vantro-cli --all over emulated devices on one bus: every device worked on at once, each in
// a session and on a thread of its own, lines with the place in front, the summary and JSON of
// each device, the exit status over all of them, Ctrl+C, and read's file per device.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cli/cli_app.h"
#include "image/hex_reader.h"
#include "station/board_commands.h"
#include "tests/cli/cli_fixture.h"
#include "tests/support/recording_messages.h"

namespace vantro::testing {
namespace {

// The lines of one place, without their "[PLACE] "; every line must carry some place.
Lines LinesOf(const Lines& lines, const std::string& place) {
  // The prefix check is an EXPECT, so a line without a place fails the test but the rest are still
  // sorted.
  Lines own;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("[emu-", 0), 0u) << line;
    // The closing bracket and the space belong to the prefix: emu-1 does not match "[emu-10] ",
    // and an empty log line, printed as "[emu-1] ", comes back as "" instead of being lost.
    const std::string prefix = "[" + place + "] ";
    if (line.rfind(prefix, 0) == 0)
      own.push_back(line.substr(prefix.size()));
  }
  return own;
}

// Standard output without its last `count` lines (the summary), and those lines.
std::pair<Lines, Lines> SplitSummary(const Lines& lines, std::size_t count) {
  // With too few lines the end iterator minus count would point before the beginning. Everything
  // then counts as device lines and the summary is empty, so the caller's comparison fails with
  // readable output.
  if (lines.size() < count)
    return {lines, {}};
  return {Lines(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count)),
          Lines(lines.end() - static_cast<std::ptrdiff_t>(count), lines.end())};
}

// Two devices in the bootloader (a PIC18F4550 and a PIC18F4455) and one running application
// firmware; each run reads a clock on which every device's run takes 8.3 s.
class AllDevicesTest : public CliBusTest {
 protected:
  // The members are initialised in the order of their declaration, and the places follow the order
  // of the AddDevice calls: first is emu-1, second emu-2, third emu-3. Reordering the members
  // would change which device each expected line names.
  AllDevicesTest()
      : first(AddDevice()),
        second(AddDevice(Chip::Pic18F4455, 5)),
        third(AddDevice(Chip::Pic18F4550, 4, DeviceMode::Application)) {
    clock = EightPointThreeSecondsPerReading;
  }
  EmulatedDevice& first;
  EmulatedDevice& second;
  EmulatedDevice& third;
};

// Records which threads call each library that the program makes for a session.
class ThreadRecorder {
 public:
  // Only MPUSBOpen is overridden, so a place enters the record when something opens a pipe through
  // its library. Other calls are forwarded without being noted.
  class Library : public ForwardingLibrary {
   public:
    Library(std::unique_ptr<UsbLibrary> inner, ThreadRecorder& recorder, std::string place)
        : ForwardingLibrary(std::move(inner)), recorder_(recorder), place_(std::move(place)) {}
    PipeHandle MPUSBOpen(std::uint32_t instance, const char* id, const char* endpoint,
                         std::uint32_t direction, std::uint32_t reserved) override {
      // Recorded before the call is forwarded, so an open that fails counts as well.
      recorder_.Record(place_);
      return ForwardingLibrary::MPUSBOpen(instance, id, endpoint, direction, reserved);
    }

   private:
    // Held by reference: the recorder has to outlive every library that was given it.
    ThreadRecorder& recorder_;
    std::string place_;
  };

  // The sessions call this from several threads at once, hence the lock. The set folds repeated
  // opens from one thread into a single entry.
  void Record(const std::string& place) {
    const std::lock_guard lock(mutex_);
    threads_[place].insert(std::this_thread::get_id());
  }
  // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
  std::map<std::string, std::set<std::thread::id>> threads() {
    const std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::set<std::thread::id>> threads_;
};

TEST_F(AllDevicesTest, UploadFlashesEveryBootloaderDeviceAtOnceAndLeavesTheApplicationAlone) {
  const Firmware firmware = SampleFirmware();
  const std::string file = WriteFile("app.hex", firmware.HexText());
  // A copy, not a view: it is compared with the flash after the run, which would prove nothing if
  // both sides were the same memory.
  const std::vector<std::uint8_t> thirdBefore(third.flash().begin(), third.flash().end());
  ThreadRecorder recorder;
  wrapBackend = [&](std::unique_ptr<cli::Backend> inner) -> std::unique_ptr<cli::Backend> {
    return std::make_unique<WrappingBackend>(
        std::move(inner),
        [&](const std::string& place,
            std::unique_ptr<UsbLibrary> library) -> std::unique_ptr<UsbLibrary> {
          // A library made for no place belongs to no device's session. Recording it could add an
          // empty key to the map, and the count of three places below would no longer hold.
          if (place.empty())
            return library;
          return std::make_unique<ThreadRecorder::Library>(std::move(library), recorder, place);
        });
  };

  const CliResult result = Run({"--all", "upload", file});
  ASSERT_EQ(result.status, 0) << result.err;
  // The areas end where each chip's flash ends: 32 KB gives 0x7FFF on the PIC18F4550, 24 KB gives
  // 0x5FFF on the PIC18F4455.
  EXPECT_TRUE(AreaEquals(first, firmware, 0x7FFF));
  EXPECT_TRUE(AreaEquals(second, firmware, 0x5FFF));
  EXPECT_TRUE(first.IsSigned());
  EXPECT_TRUE(second.IsSigned());
  // The application device answered the version query and nothing else came.
  for (const std::uint8_t command : {kEraseFlash, kWriteFlash, kReadFlash, kSignFirmware})
    EXPECT_TRUE(PacketsWithCommand(third, command).empty()) << int{command};
  EXPECT_EQ(third.mode(), DeviceMode::Application);
  EXPECT_EQ(std::vector<std::uint8_t>(third.flash().begin(), third.flash().end()), thirdBefore);

  // One summary line for each of the three devices, the skipped one included.
  const auto [deviceLines, summary] = SplitSummary(result.OutLines(), 3);
  EXPECT_EQ(summary, (Lines{"emu-1: ok (8.3 s)", "emu-2: ok (8.3 s)",
                            "emu-3: skipped, application firmware"}));
  // Each device's lines are whole and in order: the log of an upload on that device alone.
  const Lines load = {"HEX-file-name : app.hex", "-- HEX-file loaded", "-- 17 k FLASH needed",
                      "-- 0 Byte EEPROM needed", ""};
  // The lines about loading the file appear under every place, even that of the skipped device.
  // What follows them depends on the bootloader version and the chip that answered.
  Lines expectedFirst = load;
  expectedFirst.insert(expectedFirst.end(), {"-- Bootloader, V. 4", "-- chip: PIC18F4550"});
  expectedFirst.insert(expectedFirst.end(), kUploadTail.begin(), kUploadTail.end());
  Lines expectedSecond = load;
  expectedSecond.insert(expectedSecond.end(), {"-- Bootloader, V. 5", "-- chip: PIC18F4455"});
  expectedSecond.insert(expectedSecond.end(), kUploadTail.begin(), kUploadTail.end());
  EXPECT_EQ(LinesOf(deviceLines, "emu-1"), expectedFirst);
  EXPECT_EQ(LinesOf(deviceLines, "emu-2"), expectedSecond);
  EXPECT_EQ(LinesOf(deviceLines, "emu-3"), load);
  EXPECT_EQ(result.err, "");

  // One session per device, each on a thread of its own, none on the program's own.
  const auto threads = recorder.threads();
  // Three places, because emu-3 is opened too: only its answer shows that it runs application
  // firmware.
  ASSERT_EQ(threads.size(), 3u);
  std::set<std::thread::id> all;
  for (const auto& [place, ids] : threads) {
    EXPECT_EQ(ids.size(), 1u) << place;
    all.insert(ids.begin(), ids.end());
  }
  // Each place has one id, so three ids in the union mean that no two places shared a thread. An
  // id may be used again once its thread has been joined, so this also relies on the threads not
  // being run and joined one after the other.
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(all.count(std::this_thread::get_id()), 0u);

  wrapBackend = nullptr;
  // Quiet leaves the summary.
  const CliResult quiet = Run({"--all", "--quiet", "upload", file});
  EXPECT_EQ(quiet.status, 0);
  // The text can equal the first run's to the character because the fixture's clock gives every
  // run 8.3 s; with real time the seconds could differ.
  EXPECT_EQ(quiet.OutLines(), summary);
  EXPECT_EQ(quiet.err, "");
}

TEST_F(AllDevicesTest, ADeviceDetachedInTheMiddleFailsAloneAndTheSummaryNamesIt) {
  first.AddFault(Fault::AtExchange(300, FaultKind::Detach));
  const Firmware firmware = SampleFirmware();
  const std::string file = WriteFile("app.hex", firmware.HexText());
  const CliResult result = Run({"--all", "upload", file});
  // One failed device is enough for a status other than 0, although emu-2 was flashed and signed.
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(first.IsSigned());
  EXPECT_TRUE(PacketsWithCommand(first, kSignFirmware).empty());
  EXPECT_TRUE(AreaEquals(second, firmware, 0x5FFF));
  EXPECT_TRUE(second.IsSigned());

  const auto [deviceLines, summary] = SplitSummary(result.OutLines(), 3);
  // 30720 is the whole application area of emu-1: 0x8000 - 0x0800 = 0x7800. No byte of it counts
  // as verified after the detach.
  EXPECT_EQ(summary, (Lines{"emu-1: failed, status 1: 30720 bytes not verified; the firmware is "
                            "not signed",
                            "emu-2: ok (8.3 s)", "emu-3: skipped, application firmware"}));
  EXPECT_EQ(LinesOf(deviceLines, "emu-1").back(), "Flash-Error");
  EXPECT_EQ(LinesOf(deviceLines, "emu-2").back(), "then press the \"RESET\" button");
  // Under --all the place stands in brackets before the program's name; a run on a single device
  // writes "vantro-cli: emu-1: ..." instead.
  EXPECT_EQ(result.ErrLines(),
            Lines{"[emu-1] vantro-cli: 30720 bytes not verified; the firmware is not signed"});
}

TEST_F(AllDevicesTest, ReadWritesOneFilePerDeviceWithThePlaceBeforeTheExtension) {
  // Each pattern fills its chip's application area to the end: 0x0800 + 0x7800 = 0x8000 and 0x0800
  // + 0x5800 = 0x6000. The last arguments differ to tell the two devices' contents apart, should a
  // file be written from the wrong one.
  first.ProgramFlash(0x0800, PatternBytes(0x7800, 21));
  second.ProgramFlash(0x0800, PatternBytes(0x5800, 22));
  const CliResult result = Run({"--all", "read", PathOf("backup.hex")});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto [deviceLines, summary] = SplitSummary(result.OutLines(), 3);
  EXPECT_EQ(summary, (Lines{"emu-1: ok (8.3 s)", "emu-2: ok (8.3 s)",
                            "emu-3: skipped, application firmware"}));
  EXPECT_EQ(LinesOf(deviceLines, "emu-1").back(),
            "-- read 0x0800-0x7FFF (30720 bytes) into " + PathOf("backup-emu-1.hex"));

  // Listing the whole directory also shows that there is no plain backup.hex, no file for the
  // skipped emu-3 and no temporary left over.
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    files.insert(entry.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"backup-emu-1.hex", "backup-emu-2.hex"}));
  const std::vector<std::pair<std::string, EmulatedDevice*>> read = {{"backup-emu-1.hex", &first},
                                                                     {"backup-emu-2.hex", &second}};
  for (const auto& [name, device] : read) {
    SCOPED_TRACE(name);
    // State and image are new for each file, so bytes loaded from the first cannot make the second
    // one pass.
    HexFileState state;
    state.HexFileName = PathOf(name);
    auto image = std::make_unique<TPIC>();
    RecordingMessages window;
    LoadFile(state, *image, window);
    ASSERT_TRUE(state.FileLoaded);
    // flashEnd() is the last valid address, hence <=. The ASSERT inside ends the test at the first
    // difference instead of reporting up to 30720 of them.
    for (std::uint32_t a = 0x0800; a <= device->flashEnd(); ++a)
      ASSERT_EQ(image->Flash[a] & 0xFF, device->FlashByte(a)) << a;
  }
}

TEST(FileForPlace, PutsThePlaceBeforeTheExtension) {
  // The extension starts at the last dot of the file name itself: "fw.v2.hex" splits before
  // ".hex", while the dot in "dir.d/backup" belongs to the folder and the place goes at the end.
  // Dots within the place, as in 1-4.2, are kept.
  const struct {
    const char* file;
    const char* place;
    const char* expected;
  } cases[] = {
      {"backup.hex", "1-4.2", "backup-1-4.2.hex"},
      {"out/backup.hex", "emu-1", "out/backup-emu-1.hex"},
      {"backup", "1-4.2", "backup-1-4.2"},
      {"fw.v2.hex", "1-1", "fw.v2-1-1.hex"},
      {"dir.d/backup", "1-1", "dir.d/backup-1-1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FileForPlace(c.file, c.place), c.expected) << c.file;
}

TEST_F(AllDevicesTest, CtrlCStopsEveryDeviceAtASafePointWith130AndNothingIsSigned) {
  // Atomic because the flag is shared between the threads of the devices. It lives on the test's
  // stack, and both stop and the wrapper refer to it, so no run may use them after this body ends.
  std::atomic<bool> interrupted{false};
  stop = &interrupted;
  wrapBackend = [&](std::unique_ptr<cli::Backend> inner) {
    return InterruptAfterWrites(std::move(inner), 50, interrupted);
  };
  const std::string file = WriteFile("app.hex", SampleFirmware().HexText());
  // With --write-all every block is written, 480 * 4 = 1920 writes on the larger chip, so an
  // interruption set at 50 writes comes long before the upload could finish.
  const CliResult result = Run({"--all", "upload", "--write-all", file});
  EXPECT_EQ(result.status, 130);
  // The skipped third device is checked as well; it got no writes, and 0 % 4 is 0.
  for (EmulatedDevice* device : {&first, &second, &third}) {
    EXPECT_FALSE(device->IsSigned());
    EXPECT_TRUE(PacketsWithCommand(*device, kSignFirmware).empty());
    // Every block that was begun got its four writes.
    EXPECT_EQ(PacketsWithCommand(*device, kWriteFlash).size() % 4, 0u);
  }
  const auto [deviceLines, summary] = SplitSummary(result.OutLines(), 3);
  EXPECT_EQ(summary, (Lines{"emu-1: failed, status 130: interrupted; the firmware is not signed",
                            "emu-2: failed, status 130: interrupted; the firmware is not signed",
                            "emu-3: skipped, application firmware"}));
}

TEST_F(AllDevicesTest, JsonGivesOneObjectPerDeviceWithItsResult) {
  const std::string file = WriteFile("app.hex", SampleFirmware().HexText());
  const CliResult result = Run({"--all", "--json", "upload", file});
  ASSERT_EQ(result.status, 0) << result.err;
  const Lines lines = result.OutLines();
  ASSERT_EQ(lines.size(), 3u) << result.out;  // no log lines, no summary lines
  // Row i is compared with output line i, so the objects must come in the order of the places,
  // whichever thread finishes first.
  const struct {
    const char* place;
    const char* result;
    const char* message;
    const char* chip;  // the raw text: null where nothing was learnt
    const char* deviceId;
    const char* version;
  } expected[] = {{"emu-1", "ok", "OK", "PIC18F4550", "0x1207", "4"},
                  {"emu-2", "ok", "OK", "PIC18F4455", "0x1227", "5"},
                  {"emu-3", "skipped", "skipped, application firmware", "null", "null", "null"}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::optional<JsonObject> object = ParseFlatJsonObject(lines[i]);
    ASSERT_TRUE(object) << lines[i];
    // The keys are compared as a sequence, so their order is part of what is checked. The last
    // three are there for the skipped device too, with null as their value.
    EXPECT_EQ(object->keys,
              (std::vector<std::string>{"place", "command", "status", "result", "message",
                                        "warnings", "seconds", "device_seconds", "chip",
                                        "device_id", "bootloader_version"}));
    EXPECT_EQ(object->values.at("chip"), expected[i].chip);
    EXPECT_EQ(object->values.at("device_id"), expected[i].deviceId);
    EXPECT_EQ(object->values.at("bootloader_version"), expected[i].version);
    EXPECT_EQ(object->values.at("place"), expected[i].place);
    EXPECT_EQ(object->values.at("command"), "upload");
    // A skipped device has status 0, so it does not raise the exit status of the run.
    EXPECT_EQ(object->values.at("status"), "0");
    EXPECT_EQ(object->values.at("result"), expected[i].result);
    EXPECT_EQ(object->values.at("message"), expected[i].message);
    EXPECT_EQ(object->values.at("seconds"), "8.300000");
  }
  EXPECT_EQ(result.err, "");
}

TEST_F(AllDevicesTest, TheStatusIsTheHighestAmongTheDevicesWorkedOn) {
  // emu-1's firmware differs from the file (status 1), emu-2 is held by another program (5).
  const Firmware firmware = SampleFirmware();
  const std::string file = WriteFile("app.hex", firmware.HexText());
  // Puts the file's firmware on emu-1 first, so that only the bytes changed below differ: two from
  // 0x0810 and one at 0x4005, three in all.
  ASSERT_EQ(Run({"--device", "emu-1", "upload", file}).status, 0);
  first.ProgramFlash(0x0810, Bytes{0x00, 0x00});
  first.ProgramFlash(0x4005, Bytes{0x00});
  // Drops the packets of that upload; otherwise its writes would be found by the check at the end
  // that verify writes nothing.
  first.ClearRecording();
  wrapBackend = [&](std::unique_ptr<cli::Backend> inner) -> std::unique_ptr<cli::Backend> {
    return std::make_unique<WrappingBackend>(
        std::move(inner), [](const std::string& place, std::unique_ptr<UsbLibrary> library) {
          // Only emu-2 refuses its opens. The cast needs the library to be the emulated one
          // itself, so no other wrapper may be put around it before this point.
          if (place == "emu-2")
            static_cast<EmulatedLibrary&>(*library).SetOpenFailure(ERROR_BUSY);
          return library;
        });
  };
  const CliResult result = Run({"--all", "verify", file});
  // The statuses are 1 for emu-1 and 5 for emu-2, and the higher one wins; the skipped emu-3 has
  // no part in it.
  EXPECT_EQ(result.status, 5);
  const auto [deviceLines, summary] = SplitSummary(result.OutLines(), 3);
  EXPECT_EQ(summary,
            (Lines{"emu-1: failed, status 1: 3 bytes differ, first at 0x0810 0x0811 0x4005",
                   "emu-2: failed, status 5: the device is in use by another program",
                   "emu-3: skipped, application firmware"}));
  EXPECT_EQ(LinesOf(result.ErrLines(), "emu-2"),
            (Lines{kDeviceBusyNotice, "vantro-cli: the device is in use by another program"}));
  EXPECT_TRUE(PacketsWithCommand(first, kWriteFlash).empty());
}

TEST_F(AllDevicesTest, WithoutABootloaderAnywhereNothingIsWorkedOnAndTheStatusIsThree) {
  // Numbering starts again at emu-1 for the devices added next. The fixture's first, second and
  // third are not used from here on.
  devices.clear();
  AddDevice(Chip::Pic18F4550, 4, DeviceMode::Application);
  AddDevice(Chip::Pic18F4455, 5, DeviceMode::Application);
  const CliResult result = Run({"--all", "erase"});
  EXPECT_EQ(result.status, 3);
  // The summary is all of standard output here: no device got as far as a log line.
  EXPECT_EQ(result.OutLines(), (Lines{"emu-1: skipped, application firmware",
                                      "emu-2: skipped, application firmware"}));
  // The message concerns the run as a whole, so it carries no place.
  EXPECT_EQ(result.err, "vantro-cli: no device answers with its bootloader\n");
}

TEST_F(AllDevicesTest, ActivateHandsOverWhereApplicationFirmwareRuns) {
  const CliResult result = Run({"--all", "activate"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(third.mode(), DeviceMode::Bootloader);
  EXPECT_EQ(PacketsWithCommand(third, kActivateBootloader).size(), 1u);
  // A device already in its bootloader gets no hand-over packet and is still reported as ok,
  // unlike in the other commands, where it is the application device that is left out.
  EXPECT_TRUE(PacketsWithCommand(first, kActivateBootloader).empty());
  const auto [deviceLines, summary] = SplitSummary(result.OutLines(), 3);
  EXPECT_EQ(summary, (Lines{"emu-1: ok (8.3 s)", "emu-2: ok (8.3 s)", "emu-3: ok (8.3 s)"}));
  EXPECT_EQ(LinesOf(deviceLines, "emu-3"), Lines{"-- Bootloader, V. 4"});
}

TEST_F(AllDevicesTest, AllAndDeviceTogetherAreAUsageError) {
  const CliResult result = Run({"--all", "--device", "emu-1", "erase"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err,
            "vantro-cli: --device and --all do not go together. See vantro-cli help erase.\n");
  // The options are refused before any device is spoken to.
  EXPECT_TRUE(NoPacketSent());
}

}  // namespace
}  // namespace vantro::testing
