// vantro-cli over the real libusb backend with three devices on one umockdev bus, as a bench
// holds them: list shows each at its place, --device picks one, --all works on every device at
// once over the one libusb context of the program, and a device that is busy or leaves in the
// middle fails alone.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "cli/backend.h"
#include "cli/device_run.h"
#include "image/hex_reader.h"
#include "tests/cli/cli_fixture.h"
#include "tests/libusb/libusb_fixture.h"
#include "tests/support/recording_messages.h"
#include "transport/libusb_library.h"
#include "transport/pipe_transport.h"

namespace vantro::testing {
namespace {

// Command bytes by which Packets picks out the recorded packets to count.
constexpr std::uint8_t kWriteFlash = 0x02;
constexpr std::uint8_t kEraseFlash = 0x03;
constexpr std::uint8_t kSignFirmware = 0x05;

// One board of the bench: the emulated chip at a port of the bus.
struct Board {
  // The bus is built on the device, so device has to stay declared before bus: members are
  // constructed in that order and destroyed in reverse.
  Board(Chip chip, DeviceMode mode) : device(chip, 4, mode), bus(device) {}
  EmulatedDevice device;
  UmockdevBus bus;
};

// Fills 0x0800 to 0x09FF, the first 512 bytes after the bootloader.
Firmware SmallFirmware() {
  Firmware firmware;
  firmware.Fill(0x0800, PatternBytes(0x200, 5));
  return firmware;
}

// A PIC18F4550 and a PIC18F4455 in their bootloader at 1-1 and 1-2, and a PIC18F4550 running
// application firmware at 1-3; each run is the program over its own libusb backend.
class LibusbBenchTest : public CliBusTest {
 protected:
  // With this clock the time in the summary lines does not depend on how long a run really takes,
  // so the tests can compare "ok (8.3 s)" literally.
  LibusbBenchTest() { clock = EightPointThreeSecondsPerReading; }

  // Each call makes a new libusb backend inside the factory; wrap, when given, takes ownership of
  // it and returns the backend to use in its place. The factory holds wrap by reference, so it
  // must not be called after this method returns.
  CliResult RunOnBus(
      const std::vector<std::string>& arguments,
      std::function<std::unique_ptr<cli::Backend>(std::unique_ptr<cli::Backend>)> wrap = nullptr) {
    return RunCliWith(
        arguments,
        [&wrap] {
          std::unique_ptr<cli::Backend> backend = cli::MakeLibusbBackend();
          return wrap ? wrap(std::move(backend)) : std::move(backend);
        },
        stop, false, clock);
  }

  // Compares up to and including end, past the firmware's own bytes too, so a stray write
  // elsewhere in the area shows as well. Callers pass the last application address of the chip:
  // 0x7FFF for the PIC18F4550, 0x5FFF for the PIC18F4455. The lock is held for the whole
  // comparison.
  bool AreaEquals(Board& board, const Firmware& firmware, std::uint32_t end) {
    auto lock = board.bus.Lock();
    for (std::uint32_t a = 0x0800; a <= end; ++a) {
      if (board.device.FlashByte(a) != firmware.Expected(a))
        return false;
    }
    return true;
  }
  std::size_t Packets(Board& board, std::uint8_t command) {
    auto lock = board.bus.Lock();
    return PacketsWithCommand(board.device, command).size();
  }
  bool IsSigned(Board& board) {
    auto lock = board.bus.Lock();
    return board.device.IsSigned();
  }

  // Each board takes the lowest free port as it is constructed, so the order of these three
  // members decides their places 1-1, 1-2 and 1-3.
  Board first{Chip::Pic18F4550, DeviceMode::Bootloader};
  Board second{Chip::Pic18F4455, DeviceMode::Bootloader};
  Board third{Chip::Pic18F4550, DeviceMode::Application};
};

TEST_F(LibusbBenchTest, ListShowsEveryDeviceAtItsPlace) {
  ASSERT_EQ(first.bus.place(), "1-1");
  ASSERT_EQ(second.bus.place(), "1-2");
  ASSERT_EQ(third.bus.place(), "1-3");
  const CliResult result = RunOnBus({"list"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.OutLines(),
            (Lines{"1-1  bootloader v4", "1-2  bootloader v4", "1-3  application firmware"}));
}

TEST_F(LibusbBenchTest, DeviceOptionPicksOneOfSeveral) {
  const Firmware firmware = SmallFirmware();
  const std::string file = WriteFile("app.hex", firmware.HexText());
  const CliResult result = RunOnBus({"--device", "1-2", "upload", file});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(AreaEquals(second, firmware, 0x5FFF));
  EXPECT_TRUE(IsSigned(second));
  auto lock = first.bus.Lock();
  // No packet at all may arrive here, not even one of detection: the other devices are left out of
  // the run, not just spared the upload.
  EXPECT_TRUE(first.device.receivedPackets().empty());
  EXPECT_TRUE(third.device.receivedPackets().empty());
}

TEST_F(LibusbBenchTest, AllUploadFlashesTheBootloaderDevicesAndLeavesTheApplicationAlone) {
  const Firmware firmware = SmallFirmware();
  const std::string file = WriteFile("app.hex", firmware.HexText());
  const CliResult result = RunOnBus({"--all", "upload", file});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(AreaEquals(first, firmware, 0x7FFF));
  EXPECT_TRUE(AreaEquals(second, firmware, 0x5FFF));
  EXPECT_TRUE(IsSigned(first));
  EXPECT_TRUE(IsSigned(second));
  // Both counts are unsigned, so a sum of zero means that neither an erase nor a write arrived.
  EXPECT_EQ(Packets(third, kEraseFlash) + Packets(third, kWriteFlash), 0u);
  EXPECT_FALSE(IsSigned(third));
  const Lines out = result.OutLines();
  ASSERT_GE(out.size(), 3u);
  // The last three lines are the summary, in order of place. The size check above keeps end() - 3
  // inside the vector.
  EXPECT_EQ(Lines(out.end() - 3, out.end()),
            (Lines{"1-1: ok (8.3 s)", "1-2: ok (8.3 s)", "1-3: skipped, application firmware"}));
  // The devices work at once, so the order of their progress lines is not fixed; only the place
  // prefix is checked. rfind with position 0 matches only at the start of the line.
  for (auto line = out.begin(); line != out.end() - 3; ++line)
    EXPECT_EQ(line->rfind("[1-", 0), 0u) << *line;
}

TEST_F(LibusbBenchTest, ADeviceDetachedInTheMiddleFailsAloneAndNothingIsSignedOnIt) {
  {
    auto lock = first.bus.Lock();
    // The fault is set on the first board alone, so the second one's complete and signed upload
    // shows that the runs do not depend on each other.
    first.device.AddFault(Fault::AtExchange(300, FaultKind::Detach));
  }
  const Firmware firmware = SmallFirmware();
  const std::string file = WriteFile("app.hex", firmware.HexText());
  const CliResult result = RunOnBus({"--all", "upload", file});
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(IsSigned(first));
  // Stricter than the check above: the sign command must not even have been sent.
  EXPECT_EQ(Packets(first, kSignFirmware), 0u);
  EXPECT_TRUE(AreaEquals(second, firmware, 0x5FFF));
  EXPECT_TRUE(IsSigned(second));
  const Lines out = result.OutLines();
  ASSERT_GE(out.size(), 3u);
  // 30720 is the whole application area of the PIC18F4550, 0x8000 - 0x0800 = 0x7800 bytes, so not
  // one byte had been verified when the device left.
  EXPECT_EQ(Lines(out.end() - 3, out.end()),
            (Lines{"1-1: failed, status 1: 30720 bytes not verified; the firmware is not signed",
                   "1-2: ok (8.3 s)", "1-3: skipped, application firmware"}));
}

TEST_F(LibusbBenchTest, ADeviceDetachedInTheMiddleOfOneUploadIsStatusOneUnsigned) {
  {
    auto lock = second.bus.Lock();
    second.device.AddFault(Fault::AtExchange(300, FaultKind::Detach));
  }
  const std::string file = WriteFile("app.hex", SmallFirmware().HexText());
  const CliResult result = RunOnBus({"--device", "1-2", "upload", file});
  EXPECT_EQ(result.status, 1);
  // A run on a single device has no summary line for each place, so its output ends with the
  // upload's own message.
  EXPECT_EQ(result.OutLines().back(), "Flash-Error");
  EXPECT_FALSE(IsSigned(second));
  EXPECT_EQ(Packets(second, kSignFirmware), 0u);
}

TEST_F(LibusbBenchTest, AllReadWritesOneFilePerDevice) {
  {
    auto lock = first.bus.Lock();
    // The two seeds give the chips different contents, so files swapped between the devices would
    // be noticed. 0x800 bytes from 0x0800 fill exactly the range that is read, up to 0x0FFF.
    first.device.ProgramFlash(0x0800, PatternBytes(0x800, 31));
    second.device.ProgramFlash(0x0800, PatternBytes(0x800, 32));
  }
  const CliResult result =
      RunOnBus({"--all", "read", PathOf("backup.hex"), "--range", "0x0800-0x0FFF"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    files.insert(entry.path().filename().string());
  // The place goes between the name and the extension. Comparing the whole directory also rules
  // out a plain backup.hex and a file for the third board, which runs its application.
  EXPECT_EQ(files, (std::set<std::string>{"backup-1-1.hex", "backup-1-2.hex"}));
  for (const auto& [name, board] : std::vector<std::pair<std::string, Board*>>{
           {"backup-1-1.hex", &first}, {"backup-1-2.hex", &second}}) {
    SCOPED_TRACE(name);
    HexFileState state;
    state.HexFileName = PathOf(name);
    auto image = std::make_unique<TPIC>();
    RecordingMessages window;
    LoadFile(state, *image, window);
    // Without a loaded file the comparison below would run against an image that holds nothing
    // from it.
    ASSERT_TRUE(state.FileLoaded);
    auto lock = board->bus.Lock();
    for (std::uint32_t a = 0x0800; a <= 0x0FFF; ++a)
      ASSERT_EQ(image->Flash[a] & 0xFF, board->device.FlashByte(a)) << a;
  }
}

TEST_F(LibusbBenchTest, CtrlCDuringAllUploadIs130AndSignsNothing) {
  std::atomic<bool> interrupted{false};
  // Has to be set before RunOnBus, which hands stop on to the program when it is called.
  stop = &interrupted;
  const std::string file = WriteFile("app.hex", SmallFirmware().HexText());
  const CliResult result =
      RunOnBus({"--all", "upload", file}, [&](std::unique_ptr<cli::Backend> inner) {
        // Raises the flag from inside the run once 100 writes have gone through the wrapped
        // backend, so the interruption falls in the middle of the uploads and does not depend on
        // timing.
        return InterruptAfterWrites(std::move(inner), 100, interrupted);
      });
  // 130 is the shell's convention for a program ended by Ctrl-C: 128 plus 2, the number of SIGINT.
  EXPECT_EQ(result.status, 130);
  for (Board* board : {&first, &second, &third}) {
    EXPECT_FALSE(IsSigned(*board));
    EXPECT_EQ(Packets(*board, kSignFirmware), 0u);
  }
}

TEST_F(LibusbBenchTest, AClaimThatAnotherProgramHoldsIsStatusFive) {
  // Another program holds the interface of the device at 1-2.
  LibusbLibrary other(std::make_shared<LibusbContext>(), "1-2");
  const PipeHandle held =
      other.MPUSBOpen(0, DeviceIdString.data(), EndpointName.data(), WriteDirection, 0);
  // If the claim had failed, the device would be free and the run below would show nothing about a
  // busy one.
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const CliResult result = RunOnBus({"--device", "1-2", "detect"});
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(result.ErrLines(),
            (Lines{kDeviceBusyNotice, "vantro-cli: 1-2: the device is in use by another program"}));
  // The handle is kept open until the busy run is over. The second detect then succeeds, which
  // shows that status 5 came from the claim and that the refused run left nothing behind that
  // blocks the device.
  other.MPUSBClose(held);
  other.EndOperation();
  EXPECT_EQ(RunOnBus({"--device", "1-2", "detect"}).status, 0);
}

}  // namespace
}  // namespace vantro::testing
