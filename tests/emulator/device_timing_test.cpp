// Device time: what each exchange with the emulated device costs on its clock, on bulk and on
// interrupt endpoints, what a whole upload costs, the reset's time away from the bus and the
// hand-over's wait for it, unanswered transfers that wait for the host's time-out, and a
// real-time clock that waits for all of it.
#include "emulator/device_timing.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "emulator/emulated_device.h"
#include "emulator/emulated_library.h"
#include "operations/session.h"
#include "tests/support/pipe_transport_access.h"
#include "tests/support/recording_reporter.h"
#include "transport/command_packets.h"
#include "transport/pipe_transport.h"

namespace vantro {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Chunk = std::array<std::uint8_t, kFlashChunkSize>;

// A device with its library and transport on the device's own virtual clock.
struct Rig {
  explicit Rig(EndpointKind kind, Chip chip = Chip::Pic18F4550) : device(chip) {
    device.timing().endpoints = kind;
    link.AllowExchanges(true);
  }

  // The device time one call of `exchange` takes.
  template <typename Exchange>
  DeviceDuration Cost(Exchange exchange) {
    const DeviceDuration before = device.clock().Now();
    exchange();
    return device.clock().Now() - before;
  }

  EmulatedDevice device;
  EmulatedLibrary library{device};
  testing::RecordingReporter window;
  Session linkSession{library, window};
  PipeTransport& link = linkSession.link;
};

struct ExchangeCase {
  const char* name;
  std::function<void(PipeTransport&)> exchange;
  DeviceDuration bulk;
  DeviceDuration interrupt;
};

TEST(DeviceTimingTest, EachExchangeCostsItsFramesAndTheChipsFlashWork) {
  // With the default figures: 1 ms frames, 2 ms per erase and per 32-byte write. The OUT and
  // the IN take a frame each; flash work delays the reply by the frames it spans, and an
  // interrupt endpoint finds it one poll later.
  const ExchangeCase cases[] = {
      {"version", [](PipeTransport& link) { SendReadVersion(link); }, milliseconds(2),
       milliseconds(2)},
      {"read", [](PipeTransport& link) { SendReadFlash(link, 0x0800); }, milliseconds(2),
       milliseconds(2)},
      {"erase", [](PipeTransport& link) { SendEraseFlash(link, 0x0800); }, milliseconds(3),
       milliseconds(4)},
      // The first half of a write block is only taken into the holding registers...
      {"write, first half", [](PipeTransport& link) { SendWriteFlash(link, 0x0800, Chunk{}); },
       milliseconds(2), milliseconds(2)},
      // ...the second half completes the block and starts the write cycle.
      {"write, second half", [](PipeTransport& link) { SendWriteFlash(link, 0x0810, Chunk{}); },
       milliseconds(3), milliseconds(4)},
      {"signature", [](PipeTransport& link) { SendSignFirmware(link); }, milliseconds(3),
       milliseconds(4)},
      // The reset's reply is a read of nothing: only the OUT frame.
      {"reset", [](PipeTransport& link) { SendResetDevice(link); }, milliseconds(1),
       milliseconds(1)},
  };
  for (const EndpointKind kind : {EndpointKind::Bulk, EndpointKind::Interrupt}) {
    for (const ExchangeCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kind == EndpointKind::Bulk ? ", bulk" : ", interrupt"));
      Rig rig(kind);
      // Start in the middle of the run, at a frame boundary, as after any earlier exchange.
      rig.device.clock().Wait(milliseconds(7));
      EXPECT_EQ(rig.Cost([&] { c.exchange(rig.link); }),
                kind == EndpointKind::Bulk ? c.bulk : c.interrupt);
      EXPECT_TRUE(rig.window.notices.empty());
    }
  }
}

TEST(DeviceTimingTest, ExchangeStartedInsideAFrameWaitsForTheFrameItGoesIn) {
  // Submitted 0.4 ms into a frame: bulk goes in that frame, interrupt at the next poll.
  for (const EndpointKind kind : {EndpointKind::Bulk, EndpointKind::Interrupt}) {
    Rig rig(kind);
    rig.device.clock().Wait(microseconds(400));
    rig.Cost([&] { SendReadFlash(rig.link, 0x0800); });
    EXPECT_EQ(rig.device.clock().Now(), milliseconds(kind == EndpointKind::Bulk ? 2 : 3));
  }
}

TEST(DeviceTimingTest, SlowerFlashFiguresDelayTheReplyByWholeFrames) {
  Rig rig(EndpointKind::Bulk);
  rig.device.timing().blockErase = microseconds(4500);
  // Ready 4.55 ms after the packet went: the reply goes in the frame that holds that time.
  EXPECT_EQ(rig.Cost([&] { SendEraseFlash(rig.link, 0x0800); }), milliseconds(5));
  // A bootloader that starts a cycle for every 16 bytes: each write pays it.
  rig.device.timing().writeBlockSize = 16;
  EXPECT_EQ(rig.Cost([&] { SendWriteFlash(rig.link, 0x0800, Chunk{}); }), milliseconds(3));
  EXPECT_EQ(rig.Cost([&] { SendWriteFlash(rig.link, 0x0810, Chunk{}); }), milliseconds(3));
}

TEST(DeviceTimingTest, UnansweredTransfersWaitForTheHostsTimeOut) {
  struct Case {
    const char* name;
    Fault fault;
    DeviceDuration cost;
  };
  const Case cases[] = {
      {"no reply", Fault::AtExchange(0, FaultKind::NoReply),
       milliseconds(1) + milliseconds(kReadTimeoutMs)},
      {"read times out", Fault::AtExchange(0, FaultKind::TimeOutRead),
       milliseconds(1) + milliseconds(kReadTimeoutMs)},
      {"write times out", Fault::AtExchange(0, FaultKind::TimeOutWrite),
       milliseconds(kWriteTimeoutMs)},
      // A stall is a handshake: it ends its transfer's frame.
      {"write stalls", Fault::AtExchange(0, FaultKind::StallWrite), milliseconds(1)},
      {"read stalls", Fault::AtExchange(0, FaultKind::StallRead), milliseconds(2)},
      // A device that is gone answers nothing and costs no bus time.
      {"gone", Fault::AtExchange(0, FaultKind::Detach), DeviceDuration::zero()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(EndpointKind::Bulk);
    rig.device.AddFault(c.fault);
    EXPECT_EQ(rig.Cost([&] { SendReadFlash(rig.link, 0x0800); }), c.cost);
  }
}

// The exchanges of one upload of the whole area up to `end`, as the upload sends them.
void UploadExchanges(PipeTransport& link, std::uint32_t end) {
  for (std::uint32_t address = 0x0800; address < end; address += 64) {
    SendEraseFlash(link, address);
    for (std::uint32_t write = 0; write < 64; write += kFlashChunkSize)
      SendWriteFlash(link, address + write, Chunk{});
  }
  for (std::uint32_t address = 0x0800; address < end; address += kFlashChunkSize)
    SendReadFlash(link, address);
  SendSignFirmware(link);
}

TEST(DeviceTimingTest, WholeUploadTakesSecondsOfDeviceTime) {
  struct Case {
    Chip chip;
    std::uint32_t end;
    EndpointKind kind;
    DeviceDuration expected;
  };
  // Bulk: 3 ms per erase, 2 and 3 ms for the two writes of a write block, 2 ms per read, 3 ms
  // for the signature. Interrupt: 4 ms for each exchange with flash work.
  const Case cases[] = {
      {Chip::Pic18F4550, 0x7FFF, EndpointKind::Bulk,
       milliseconds(480 * 3 + 960 * 5 + 1920 * 2 + 3)},
      {Chip::Pic18F4455, 0x5FFF, EndpointKind::Bulk,
       milliseconds(352 * 3 + 704 * 5 + 1408 * 2 + 3)},
      {Chip::Pic18F4550, 0x7FFF, EndpointKind::Interrupt,
       milliseconds(480 * 4 + 960 * 6 + 1920 * 2 + 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    Rig rig(c.kind, c.chip);
    EXPECT_EQ(rig.Cost([&] { UploadExchanges(rig.link, c.end); }), c.expected);
    EXPECT_TRUE(rig.device.IsSigned());
    EXPECT_TRUE(rig.window.notices.empty());
  }
}

// After a reset the device is away for its restart and for what a Linux host does before it
// has a new device: 25 ms until the hub driver's status read that starts the debounce, 100 ms
// of stable connection, 50 ms of root port reset, 50 ms of reset recovery, 25 ms of
// enumeration. A chip that takes longer to restart than one status read delays the return.
TEST(DeviceTimingTest, ResetKeepsTheDeviceOffTheBusForALinuxHostsReenumeration) {
  struct Case {
    DeviceDuration chipRestart;
    DeviceDuration away;
  };
  const Case cases[] = {{milliseconds(2), milliseconds(250)},
                        {milliseconds(40), milliseconds(265)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chipRestart.count());
    Rig rig(EndpointKind::Bulk);
    rig.device.timing().chipRestart = c.chipRestart;
    const DeviceDuration sent = rig.device.clock().Now();
    ASSERT_EQ(SendResetDevice(rig.link), kExchangeComplete);
    ASSERT_TRUE(rig.device.backOnBus().has_value());
    EXPECT_EQ(*rig.device.backOnBus() - sent, rig.device.timing().commandHandling + c.away);
  }
}

// The hand-over waits 2000 ms after its reset: the device is back in its bootloader with more
// than 1.5 s to spare, and still when its time away is five times the model's.
TEST(DeviceTimingTest, HandOverWaitOutlastsTheReenumeration) {
  for (const int slower : {1, 5}) {
    SCOPED_TRACE(slower);
    Rig rig(EndpointKind::Bulk);
    rig.device = EmulatedDevice(Chip::Pic18F4550, 4, DeviceMode::Application);
    DeviceTiming& timing = rig.device.timing();
    timing.attachDebounce *= slower;
    timing.portReset *= slower;
    timing.resetRecovery *= slower;
    timing.enumeration *= slower;
    timing.debounceStep *= slower;
    ASSERT_EQ(SendActivateBootloader(rig.link), kExchangeComplete);
    const DeviceDuration reset = rig.device.clock().Now();
    ASSERT_EQ(SendResetDevice(rig.link), kExchangeComplete);
    ASSERT_TRUE(rig.device.backOnBus().has_value());
    if (slower == 1) {
      EXPECT_GT(reset + milliseconds(2000) - *rig.device.backOnBus(), milliseconds(1500));
    }
    rig.device.clock().WaitUntil(reset + milliseconds(2000));
    EXPECT_EQ(rig.device.mode(), DeviceMode::Bootloader);
  }
}

TEST(DeviceTimingTest, RealTimeClockWaitsUntilEachTransferHasEnded) {
  Rig rig(EndpointKind::Bulk);
  RealTimeClock clock;
  rig.device.UseClock(clock);
  EXPECT_EQ(&rig.device.clock(), &clock);
  const DeviceDuration start = clock.Now();
  SendEraseFlash(rig.link, 0x0800);
  SendWriteFlash(rig.link, 0x0800, Chunk{});
  // The exchanges returned no earlier than the model says the device answered.
  EXPECT_GE(clock.Now() - start, milliseconds(2 + 2));
  EXPECT_GE(clock.Now(), rig.device.transferEnd());
  EXPECT_EQ(rig.device.FlashByte(0x0800), 0x00);
}

TEST(DeviceTimingTest, DeviceMovedIntoAnotherKeepsItsClock) {
  EmulatedDevice device;
  device.clock().Wait(milliseconds(5));
  EmulatedDevice moved = std::move(device);
  EXPECT_EQ(moved.clock().Now(), milliseconds(5));
  moved = EmulatedDevice(Chip::Pic18F4455);
  EXPECT_EQ(moved.clock().Now(), DeviceDuration::zero());
}

}  // namespace
}  // namespace vantro
