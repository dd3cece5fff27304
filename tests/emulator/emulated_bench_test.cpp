// The emulated bench: boards plugged and pulled over bench time, the wait for a change of
// places (also the seam's polling default), the bench's time held back by a busy board, the
// operator who swaps a board once its work has ended, and a board pulled mid-session.
#include "emulator/emulated_bench.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "transport/usb_library.h"

namespace vantro {
namespace {

using namespace std::chrono_literals;
using Places = std::vector<std::string>;

constexpr const char* kDeviceId = "vid_04d8&pid_ff0b";

TEST(EmulatedBenchTest, ArrivalsAndDeparturesComeInTheirOrderOnTheBenchClock) {
  EmulatedBench bench(3, EmulatedBench::Time::Virtual);
  bench.PlugAt(1, 3s);
  bench.PlugAt(0, 1s);
  bench.UnplugAt(0, 4s);
  UsbLibrary& bus = bench.library();
  EXPECT_EQ(bus.DevicePlaces(kDeviceId), Places{});

  struct Step {
    bool changed;
    DeviceDuration time;
    Places places;
  };
  const std::vector<Step> steps = {
      {true, 1s, {"emu-1"}},
      {true, 3s, {"emu-1", "emu-2"}},
      {true, 4s, {"emu-2"}},
      {false, 14s, {"emu-2"}},  // nothing more: the time runs out
  };
  for (const Step& step : steps) {
    EXPECT_EQ(bus.WaitForPlacesChange(kDeviceId, 10s), step.changed);
    EXPECT_EQ(bench.clock().Now(), step.time);
    EXPECT_EQ(bus.DevicePlaces(kDeviceId), step.places);
    EXPECT_EQ(bus.MPUSBGetDeviceCount(kDeviceId), step.places.size());
  }
  EXPECT_EQ(bus.DevicePlaces("vid_1234&pid_5678"), Places{});
  // A board's device time starts with the bench's when it is plugged.
  EXPECT_EQ(bench.ClockAt("emu-2").Now(), 3s);
  EXPECT_FALSE(bench.PlugAt(3, 1s)) << "no such place";
}

TEST(EmulatedBenchTest, TheBenchNeverRunsPastABoardBeingWorkedOn) {
  EmulatedBench bench(2, EmulatedBench::Time::Virtual);
  bench.PlugAt(0, 1s);
  UsbLibrary& bus = bench.library();
  ASSERT_TRUE(bus.WaitForPlacesChange(kDeviceId, 10s));
  bench.UnplugAt(1, 2s);  // nothing there: no change
  bench.PlugAt(1, 5s);

  std::unique_ptr<UsbLibrary> session = bench.LibraryAt("emu-1");
  DeviceClock& board = bench.ClockAt("emu-1");
  std::atomic<bool> returned{false};
  DeviceDuration boardTimeSeen{};
  std::thread waiter([&] {
    EXPECT_TRUE(bus.WaitForPlacesChange(kDeviceId, 10s));
    boardTimeSeen = board.Now();
    returned = true;
  });
  board.WaitUntil(4s);
  board.WaitUntil(6s);
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_GE(boardTimeSeen, 5s) << "the arrival at 5 s came before the busy board reached it";
  EXPECT_EQ(bench.clock().Now(), 5s);
  EXPECT_EQ(bus.DevicePlaces(kDeviceId), (Places{"emu-1", "emu-2"}));
}

TEST(EmulatedBenchTest, TheOperatorSwapsABoardOnceItsWorkHasEnded) {
  EmulatedBench bench(1, EmulatedBench::Time::Virtual);
  bench.SwapBoardsAfterWork(0s, 2s, EmulatedBench::Board{}, 2);
  bench.PlugAt(
      0, 1s,
      EmulatedBench::Board{Chip::Pic18F4455, DeviceMode::Application, [](EmulatedDevice& device) {
                             const std::uint8_t byte = 0x42;
                             device.ProgramFlash(0x0800, {&byte, 1});
                           }});
  UsbLibrary& bus = bench.library();
  ASSERT_TRUE(bus.WaitForPlacesChange(kDeviceId, 10s));
  {
    std::unique_ptr<UsbLibrary> session = bench.LibraryAt("emu-1");
    EXPECT_EQ(session->MPUSBGetDeviceCount(kDeviceId), 1u);
    bench.ClockAt("emu-1").WaitUntil(9s);  // the work takes 8 s of device time
  }
  ASSERT_TRUE(bus.WaitForPlacesChange(kDeviceId, 10s));
  EXPECT_EQ(bench.clock().Now(), 9s);
  EXPECT_EQ(bus.DevicePlaces(kDeviceId), Places{});
  ASSERT_TRUE(bus.WaitForPlacesChange(kDeviceId, 10s));
  EXPECT_EQ(bench.clock().Now(), 11s);
  EXPECT_EQ(bus.DevicePlaces(kDeviceId), Places{"emu-1"});

  const std::vector<const EmulatedDevice*> boards = bench.BoardsAt("emu-1");
  ASSERT_EQ(boards.size(), 2u);
  EXPECT_EQ(boards[0]->chip(), Chip::Pic18F4455);
  EXPECT_EQ(boards[0]->FlashByte(0x0800), 0x42);
  EXPECT_FALSE(boards[0]->attached());
  EXPECT_EQ(boards[1]->chip(), Chip::Pic18F4550);
  EXPECT_EQ(boards[1]->mode(), DeviceMode::Bootloader);
  EXPECT_EQ(boards[1]->FlashByte(0x0800), 0xFF);
  EXPECT_EQ(bench.ClockAt("emu-1").Now(), 11s);

  // The second board is the last of this place: after its work no fresh one comes.
  bench.LibraryAt("emu-1").reset();
  ASSERT_TRUE(bus.WaitForPlacesChange(kDeviceId, 10s));
  EXPECT_EQ(bus.DevicePlaces(kDeviceId), Places{});
  EXPECT_FALSE(bus.WaitForPlacesChange(kDeviceId, 10s));
  EXPECT_EQ(bench.BoardsAt("emu-1").size(), 2u);
}

TEST(EmulatedBenchTest, ABoardPulledMidSessionIsGoneAtTheSessionsNextCall) {
  EmulatedBench bench(1, EmulatedBench::Time::Virtual);
  bench.PlugAt(0, 0s);
  UsbLibrary& bus = bench.library();
  bus.WaitForPlacesChange(kDeviceId, 1s);
  ASSERT_EQ(bus.DevicePlaces(kDeviceId), Places{"emu-1"});
  std::unique_ptr<UsbLibrary> session = bench.LibraryAt("emu-1");
  const PipeHandle out = session->MPUSBOpen(0, kDeviceId, "\\MCHP_EP1", WriteDirection, 0);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);

  bench.UnplugAt(0, 0s);
  EXPECT_TRUE(bus.WaitForPlacesChange(kDeviceId, 1s));
  EXPECT_EQ(bus.DevicePlaces(kDeviceId), Places{});
  const std::uint8_t packet[5] = {0x00, 0, 0, 0, 0};
  std::uint32_t sent = 0;
  EXPECT_EQ(session->MPUSBWrite(out, packet, sizeof packet, &sent, 1000), 0u);
  EXPECT_EQ(session->GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(session->MPUSBGetDeviceCount(kDeviceId), 0u);
  // The bench's own view opens nothing.
  EXPECT_EQ(bus.MPUSBOpen(0, kDeviceId, "\\MCHP_EP1", WriteDirection, 0), INVALID_HANDLE_VALUE);
}

TEST(EmulatedBenchTest, ARealTimeBenchWaitsOnTheWallClock) {
  EmulatedBench bench(1, EmulatedBench::Time::RealTime);
  bench.PlugAt(0, 50ms);
  UsbLibrary& bus = bench.library();
  EXPECT_TRUE(bus.WaitForPlacesChange(kDeviceId, 60s));
  EXPECT_GE(bench.clock().Now(), 50ms);
  EXPECT_EQ(&bench.ClockAt("emu-1"), &bench.clock()) << "the board waits on the bench's clock";
}

// A library that only counts its devices: the seam's default wait polls the places.
class ChangingPlaces : public UsbLibrary {
 public:
  std::uint32_t MPUSBGetDLLVersion() override { return 0; }
  std::uint32_t MPUSBGetDeviceCount(const char*) override { return ++counts_ >= 3 ? 2 : 1; }
  PipeHandle MPUSBOpen(std::uint32_t, const char*, const char*, std::uint32_t,
                       std::uint32_t) override {
    return INVALID_HANDLE_VALUE;
  }
  std::uint32_t MPUSBRead(PipeHandle, void*, std::uint32_t, std::uint32_t*,
                          std::uint32_t) override {
    return 0;
  }
  std::uint32_t MPUSBWrite(PipeHandle, const void*, std::uint32_t, std::uint32_t*,
                           std::uint32_t) override {
    return 0;
  }
  bool MPUSBClose(PipeHandle) override { return false; }
  std::uint32_t GetLastError() const override { return 0; }
  int counts() const { return counts_; }

 private:
  int counts_ = 0;
};

TEST(UsbLibrarySeamTest, TheDefaultWaitPollsThePlacesUntilTheyChange) {
  ChangingPlaces library;
  EXPECT_FALSE(library.WaitForPlacesChange(kDeviceId, 0ms));
  // The first count above is the one before; the second poll sees the second device.
  EXPECT_TRUE(library.WaitForPlacesChange(kDeviceId, 60s));
  EXPECT_EQ(library.counts(), 3);
  EXPECT_EQ(library.DevicePlaces(kDeviceId), (Places{"instance-0", "instance-1"}));
}

}  // namespace
}  // namespace vantro
