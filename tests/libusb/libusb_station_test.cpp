// vantro-cli watch over the real libusb backend and a umockdev bus: the station learns of
// arrivals from libusb's hot-plug events, flashes each board once as it is plugged in, and
// leaves a board in place alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "cli/backend.h"
#include "tests/cli/cli_fixture.h"
#include "tests/libusb/libusb_fixture.h"

namespace vantro::testing {
namespace {

struct Board {
  explicit Board(Chip chip = Chip::Pic18F4550)
      : device(chip, 4, DeviceMode::Bootloader), bus(device) {}
  bool IsSigned() {
    auto lock = bus.Lock();
    return device.IsSigned();
  }
  std::size_t Erases() {
    auto lock = bus.Lock();
    return PacketsWithCommand(device, kEraseFlash).size();
  }
  EmulatedDevice device;
  UmockdevBus bus;
};

class LibusbStationTest : public CliBusTest {
 protected:
  LibusbStationTest() { clock = EightPointThreeSecondsPerReading; }
};

TEST_F(LibusbStationTest, BoardsPluggedOneAfterAnotherAreEachFlashedOnce) {
  Board first;
  Board second;
  second.bus.Unplug();
  Firmware firmware;
  firmware.Fill(0x0800, PatternBytes(0x200, 5));
  const std::string file = WriteFile("small.hex", firmware.HexText());
  // The operator plugs the second board in once the first is done, and leaves the first.
  std::thread operatorHand([&] {
    while (!first.IsSigned())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    second.bus.Plug(DeviceMode::Bootloader);
  });
  const CliResult result = RunCliWith(
      {"watch", "upload", file, "--count", "2"}, [] { return cli::MakeLibusbBackend(); }, stop,
      false, clock);
  operatorHand.join();
  EXPECT_EQ(result.status, 0) << result.err;
  const std::size_t blocks = (0x7FFF + 1 - 0x0800) / 64;
  for (Board* board : {&first, &second}) {
    EXPECT_TRUE(board->IsSigned());
    EXPECT_EQ(board->Erases(), blocks) << "flashed once";
  }
  const Lines out = result.OutLines();
  for (const std::string& line : {"[" + first.bus.place() + "] ok (8.3 s): unplug it",
                                  "[" + second.bus.place() + "] ok (8.3 s): unplug it"})
    EXPECT_NE(std::find(out.begin(), out.end(), line), out.end()) << result.out;
  EXPECT_EQ(out.back().rfind("station ended: 2 ok, 0 failed, 0 skipped; ", 0), 0u) << result.out;
}

}  // namespace
}  // namespace vantro::testing
