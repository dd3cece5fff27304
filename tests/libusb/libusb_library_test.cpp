// The libusb backend against the emulated device on a umockdev bus: the six library functions,
// the error codes they leave, and the transport on top of them.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/libusb/libusb_fixture.h"
#include "tests/support/pipe_transport_access.h"
#include "transport/command_packets.h"

namespace vantro::testing {
namespace {

// What detection does before its version exchange: counts the devices, lets exchanges run
// when one is attached, and reports refused opens once more.
bool CountLikeDetection(UsbRig& rig) {
  rig.session.ForgetReportedRefusals();
  rig.session.link.ForgetFailure();
  const bool found = rig.session.link.CountDevices() >= 1;
  rig.session.link.AllowExchanges(found);
  return found;
}

constexpr const char* kDeviceId = "vid_04d8&pid_ff0b";
constexpr const char* kEndpoint = "\\MCHP_EP1";

PipeHandle Open(LibusbLibrary& library, std::uint32_t direction) {
  return library.MPUSBOpen(0, kDeviceId, kEndpoint, direction, 0);
}

// libusb hears of a device that left or joined the bus from its hot-plug monitor, on a thread
// of its own (or, without hot-plug events, from the next count): until the news is in, the
// count is the old one. Waits for it.
void AwaitCount(LibusbLibrary& library, std::uint32_t count) {
  while (library.MPUSBGetDeviceCount(kDeviceId) != count)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST(LibusbLibrary, CountsOnlyTheDeviceTextItKnows) {
  UsbRig rig;
  struct Case {
    const char* text;
    std::uint32_t count;
  };
  const std::vector<Case> cases = {
      {"vid_04d8&pid_ff0b", 1},
      {"VID_04D8&PID_FF0B", 1},
      {"Vid_04D8&pId_Ff0b", 1},
      {"vid_04d8&pid_ff0c", 0},
      {"vid_04d9&pid_ff0b", 0},
      {"vid_04d8", 0},
      {"vid_4d8&pid_ff0b", 0},
      {"vid_04d8&pid_ff0b ", 0},
      {"vid_04d8&pid_ff0g", 0},
      {"vid_04d8+pid_ff0b", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rig.library.MPUSBGetDeviceCount(c.text), c.count) << (c.text ? c.text : "null");
  }
  rig.bus.Unplug();
  AwaitCount(rig.library, 0);
  EXPECT_EQ(rig.library.MPUSBGetDeviceCount(kDeviceId), 0u);
  rig.bus.Plug(DeviceMode::Bootloader);
  AwaitCount(rig.library, 1);
  EXPECT_EQ(rig.library.MPUSBGetDeviceCount(kDeviceId), 1u);
}

// The place is the bus and port path, which stays when the device comes back under another
// device number.
TEST(LibusbLibrary, NamesTheDevicePlaceByBusAndPortPath) {
  UsbRig rig;
  using Places = std::vector<std::string>;
  EXPECT_EQ(rig.library.DevicePlaces(kDeviceId), Places{"1-1"});
  EXPECT_EQ(rig.library.DevicePlaces("vid_04d8&pid_ff0c"), Places{});
  const std::string node = rig.bus.DeviceNode();
  rig.bus.Unplug();
  AwaitCount(rig.library, 0);
  EXPECT_EQ(rig.library.DevicePlaces(kDeviceId), Places{});
  rig.bus.Plug(DeviceMode::Bootloader);
  AwaitCount(rig.library, 1);
  EXPECT_NE(rig.bus.DeviceNode(), node);
  EXPECT_EQ(rig.library.DevicePlaces(kDeviceId), Places{"1-1"});
  // Instance 0 is the device at the first place; there is no second one.
  EXPECT_NE(rig.library.MPUSBOpen(0, kDeviceId, "\\MCHP_EP1", WriteDirection, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(rig.library.MPUSBOpen(1, kDeviceId, "\\MCHP_EP1", WriteDirection, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(rig.library.GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(LibusbLibrary, VersionCarriesThisLayerAndLibusb) {
  UsbRig rig;
  const LibusbVersionNumbers version = LibusbVersionInUse();
  const std::uint32_t expected = 0x01000000u | version.minor << 8 | version.micro;
  EXPECT_EQ(rig.library.MPUSBGetDLLVersion(), expected);

  char text[9];
  std::snprintf(text, sizeof text, "%08X", expected);
  ASSERT_TRUE(rig.handlers.CheckForUsbKolvat().deviceFound);
  EXPECT_EQ(rig.window.diagnostics.at(0), std::string("-- USB-DLL-Version : ") + text);
  EXPECT_EQ(LibusbLibrary::LibusbVersionText().rfind("libusb 1.", 0), 0u);
}

TEST(LibusbLibrary, RefusesPipesItCannotOpen) {
  UsbRig rig;
  struct Case {
    std::uint32_t instance;
    const char* device;
    const char* endpoint;
    std::uint32_t direction;
  };
  const std::vector<Case> cases = {
      {1, kDeviceId, kEndpoint, ReadDirection},            // no second device
      {0, "vid_04d8&pid_ff0c", kEndpoint, ReadDirection},  // another device
      {0, "vid_04d8", kEndpoint, WriteDirection},          // malformed text
      {0, kDeviceId, "\\MCHP_EP2", WriteDirection},        // no such endpoint
      {0, kDeviceId, "MCHP_EP1", WriteDirection},          // not an endpoint name
      {0, kDeviceId, "\\MCHP_EP16", ReadDirection},        // beyond endpoint 15
      {0, kDeviceId, kEndpoint, 2},                        // no such direction
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rig.library.MPUSBOpen(c.instance, c.device, c.endpoint, c.direction, 0),
              INVALID_HANDLE_VALUE)
        << c.device << " " << c.endpoint << " " << c.direction;
    EXPECT_EQ(rig.library.GetLastError(), ERROR_FILE_NOT_FOUND);
  }
  // The endpoint text is not case-sensitive either.
  const PipeHandle pipe = rig.library.MPUSBOpen(0, kDeviceId, "\\mchp_ep1", WriteDirection, 0);
  EXPECT_NE(pipe, INVALID_HANDLE_VALUE);
  rig.library.MPUSBClose(pipe);

  BusWatch watch;
  rig.bus.Unplug();
  watch.AwaitDeparture();
  EXPECT_EQ(Open(rig.library, WriteDirection), INVALID_HANDLE_VALUE);
  EXPECT_EQ(rig.library.GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(LibusbLibrary, PipesCarryOneDirectionEachAndCloseOnce) {
  UsbRig rig;
  const PipeHandle out = Open(rig.library, WriteDirection);
  const PipeHandle in = Open(rig.library, ReadDirection);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  ASSERT_NE(out, in);

  std::array<std::uint8_t, 65> buffer{};
  std::uint32_t count = 99;
  EXPECT_EQ(rig.library.MPUSBRead(out, buffer.data(), 4, &count, 100), 0u);
  EXPECT_EQ(rig.library.GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(rig.library.MPUSBWrite(in, buffer.data(), 1, &count, 100), 0u);
  EXPECT_EQ(rig.library.GetLastError(), ERROR_INVALID_HANDLE);

  // ReadVersion out, its four reply bytes in.
  buffer[0] = 0x00;
  ASSERT_EQ(rig.library.MPUSBWrite(out, buffer.data(), 1, &count, 100), 1u);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(rig.library.MPUSBRead(in, buffer.data(), 4, &count, 1000), 1u);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ((std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 4)),
            (std::vector<std::uint8_t>{0x00, 0x02, 0x04, 0x01}));

  EXPECT_TRUE(rig.library.MPUSBClose(out));
  EXPECT_FALSE(rig.library.MPUSBClose(out));
  EXPECT_FALSE(rig.library.MPUSBClose(INVALID_HANDLE_VALUE));
  EXPECT_TRUE(rig.library.MPUSBClose(in));
  EXPECT_EQ(rig.library.MPUSBWrite(out, buffer.data(), 1, &count, 100), 0u);
  EXPECT_EQ(rig.library.GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(rig.library.openPipeCount(), 0u);
}

// As the operating system keeps it: a failure on another thread leaves this thread's code.
TEST(LibusbLibrary, KeepsTheLastErrorPerThread) {
  UsbRig rig;
  EXPECT_EQ(rig.library.MPUSBOpen(0, "vid_04d8", kEndpoint, WriteDirection, 0),
            INVALID_HANDLE_VALUE);
  std::uint32_t otherThreadError = 0;
  std::thread other([&] {
    std::uint8_t byte = 0;
    std::uint32_t count = 0;
    rig.library.MPUSBWrite(12345, &byte, 1, &count, 100);
    otherThreadError = rig.library.GetLastError();
  });
  other.join();
  EXPECT_EQ(otherThreadError, ERROR_INVALID_HANDLE);
  EXPECT_EQ(rig.library.GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(LibusbLibrary, KeepsTheDeviceOpenAcrossTransactions) {
  UsbRig rig;
  PipeTransport& link = rig.session.link;
  ASSERT_TRUE(CountLikeDetection(rig));
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(SendReadVersion(link), kExchangeComplete) << i;
  }
  EXPECT_EQ(rig.library.deviceOpens(), 1u);
  const UsbTrafficCounts traffic = rig.bus.traffic();
  EXPECT_EQ(traffic.clientsConnected, 1u);
  EXPECT_EQ(traffic.claims, 1u);
  // 40 exchanges, and the drain read of the claim.
  EXPECT_EQ(traffic.submitted, 81u);
  EXPECT_EQ(rig.library.openPipeCount(), 0u);
}

TEST(LibusbLibrary, ReadsNothingWithoutTouchingTheBus) {
  UsbRig rig;
  const PipeHandle in = Open(rig.library, ReadDirection);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  const std::size_t before = rig.bus.traffic().submitted;
  std::uint8_t byte = 0x5C;
  std::uint32_t count = 7;
  EXPECT_EQ(rig.library.MPUSBRead(in, &byte, 0, &count, 1000), 1u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(byte, 0x5C);
  EXPECT_EQ(rig.bus.traffic().submitted, before);
  rig.library.MPUSBClose(in);
}

TEST(LibusbLibrary, DetachesABoundKernelDriverBeforeClaiming) {
  UsbRig rig(DeviceMode::Bootloader, UmockdevBusOptions{EndpointKind::Bulk, true});
  PipeTransport& link = rig.session.link;
  CountLikeDetection(rig);
  EXPECT_EQ(SendReadVersion(link), kExchangeComplete);
  EXPECT_EQ(rig.bus.traffic().driverDetaches, 1u);
  EXPECT_EQ(rig.bus.traffic().claims, 1u);
}

// Interrupt endpoints take interrupt transfers; the emulated kernel refuses any other kind.
TEST(LibusbLibrary, UsesTheTransferTypeTheEndpointsDeclare) {
  for (const EndpointKind kind : {EndpointKind::Bulk, EndpointKind::Interrupt}) {
    UsbRig rig(DeviceMode::Bootloader, UmockdevBusOptions{kind, false});
    PipeTransport& link = rig.session.link;
    CountLikeDetection(rig);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(SendReadFlash(link, 0x0000), kExchangeComplete);
    }
    EXPECT_EQ(link.receiveBuffer()[5], rig.device.FlashByte(0x0000));
    // Three exchanges and the claim's drain read, all of the declared kind.
    const UsbTrafficCounts traffic = rig.bus.traffic();
    EXPECT_EQ(traffic.submitted, 7u);
    EXPECT_EQ(kind == EndpointKind::Bulk ? traffic.bulkUrbs : traffic.interruptUrbs, 7u);
  }
}

// How each kind of transfer failure reaches the transport: the last-error code, and whether
// the user sees a notice box or the pipes are reset in silence.
// A stalled endpoint stays halted until the host clears it, and the library keeps its handle
// from one transaction to the next: the stall must not outlive its exchange.
TEST(LibusbLibrary, AStallEndsWithItsExchange) {
  for (const FaultKind stall : {FaultKind::StallWrite, FaultKind::StallRead}) {
    SCOPED_TRACE(stall == FaultKind::StallWrite ? "write" : "read");
    UsbRig rig;
    PipeTransport& link = rig.session.link;
    CountLikeDetection(rig);
    {
      auto lock = rig.bus.Lock();
      rig.device.AddFault(Fault::OnCommand(0x00, std::nullopt, stall));
    }
    EXPECT_EQ(SendReadVersion(link), kExchangeFailed);
    EXPECT_EQ(rig.window.notices, std::vector<std::string>{"Error Code :31"});
    EXPECT_EQ(rig.bus.traffic().haltsCleared, 1u);
    EXPECT_EQ(SendReadVersion(link), kExchangeComplete);
    EXPECT_EQ(SendReadVersion(link), kExchangeComplete);
    EXPECT_EQ(rig.library.deviceOpens(), 1u);
  }
}

TEST(LibusbLibrary, MapsTransferFailuresToTheirCodes) {
  struct Case {
    const char* name;
    FaultKind fault;
    std::int32_t exchangeCode;
    std::uint32_t lastError;
    std::vector<std::string> notices;
  };
  const std::vector<Case> cases = {
      {"stalled write",
       FaultKind::StallWrite,
       kExchangeFailed,
       ERROR_GEN_FAILURE,
       {"Error Code :31"}},
      {"stalled read",
       FaultKind::StallRead,
       kExchangeFailed,
       ERROR_GEN_FAILURE,
       {"Error Code :31"}},
      {"write time-out",
       FaultKind::TimeOutWrite,
       kExchangeFailed,
       ERROR_SEM_TIMEOUT,
       {"Error Code :121"}},
      {"no reply", FaultKind::NoReply, kExchangeFailed, ERROR_SEM_TIMEOUT, {"Error Code :121"}},
      {"device gone", FaultKind::Detach, kExchangeFailed, ERROR_INVALID_HANDLE, {}},
      {"short reply", FaultKind::ShortReply, kExchangeShort, ERROR_SUCCESS, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsbRig rig;
    PipeTransport& link = rig.session.link;
    CountLikeDetection(rig);
    {
      auto lock = rig.bus.Lock();
      Fault fault = Fault::OnCommand(0x00, std::nullopt, c.fault);
      fault.length = 2;
      rig.device.AddFault(fault);
    }
    PipeTransportTestAccess::ReceiveBuffer(link).fill(0xEE);
    EXPECT_EQ(SendReadVersion(link), c.exchangeCode);
    EXPECT_EQ(rig.window.notices, c.notices);
    if (c.lastError != ERROR_SUCCESS) {
      EXPECT_EQ(rig.library.GetLastError(), c.lastError);
    }
    EXPECT_FALSE(link.pipesOpen());
    EXPECT_EQ(rig.library.openPipeCount(), 0u);
    if (c.fault == FaultKind::ShortReply) {
      EXPECT_EQ(link.receiveBuffer()[1], 0x02);
      EXPECT_EQ(link.receiveBuffer()[2], 0xEE);  // not delivered: the earlier content stays
    }
    // The faulted transfer, and the claim's drain read that found the endpoint empty.
    if (c.fault == FaultKind::TimeOutWrite || c.fault == FaultKind::NoReply) {
      EXPECT_EQ(rig.bus.traffic().discarded, 2u);
    }
    // A device that is still there answers the next exchange.
    if (c.fault != FaultKind::Detach) {
      EXPECT_EQ(SendReadVersion(link), kExchangeComplete);
      EXPECT_EQ(rig.library.deviceOpens(), 1u);
    } else {
      EXPECT_EQ(rig.library.MPUSBGetDeviceCount(kDeviceId), 0u);
      EXPECT_EQ(SendReadVersion(link), kExchangeNoPipe);
    }
  }
}

TEST(LibusbLibrary, ReportsADeniedDeviceNodeOncePerDetection) {
  UsbRig rig;
  PipeTransport& link = rig.session.link;
  const std::vector<std::string> denied = {"## no permission to open the USB device"};
  {
    WithoutNodeAccess noAccess(rig.bus);
    EXPECT_EQ(Open(rig.library, WriteDirection), INVALID_HANDLE_VALUE);
    EXPECT_EQ(rig.library.GetLastError(), ERROR_ACCESS_DENIED);

    link.AllowExchanges(true);
    EXPECT_EQ(SendReadVersion(link), kExchangeNoPipe);
    EXPECT_EQ(SendReadVersion(link), kExchangeNoPipe);
    EXPECT_EQ(rig.window.log, denied);
  }
  ASSERT_TRUE(CountLikeDetection(rig));
  {
    WithoutNodeAccess noAccess(rig.bus);
    EXPECT_EQ(SendReadVersion(link), kExchangeNoPipe);
  }
  EXPECT_EQ(rig.window.log, (std::vector<std::string>{denied[0], denied[0]}));
  const std::string box =
      "No permission to open the USB device 04D8:FF0B. Install the udev rule (see the README) "
      "and plug the device in again.";
  EXPECT_EQ(rig.window.notices, (std::vector<std::string>{box, box}));
  EXPECT_EQ(link.lastFailure().open, OpenFailure::AccessDenied);
  // With access back, the same library opens the device.
  EXPECT_EQ(SendReadVersion(link), kExchangeComplete);
  EXPECT_EQ(link.lastFailure().open, OpenFailure::None);
}

// A low-level bus error of a device that is still there is a transfer failure like a stall:
// the box with code 31, and the next exchange goes through on the same handle.
TEST(LibusbLibrary, BusErrorOfADeviceThatStaysIsATransferFailure) {
  for (const int status : {-EIO, -EPROTO}) {
    SCOPED_TRACE(status);
    UsbRig rig;
    PipeTransport& link = rig.session.link;
    CountLikeDetection(rig);
    // After the claim and its drain read.
    ASSERT_EQ(SendReadVersion(link), kExchangeComplete);
    rig.bus.FailNextUrbs(status);
    EXPECT_EQ(SendReadVersion(link), kExchangeFailed);
    EXPECT_EQ(rig.library.GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(rig.window.notices, std::vector<std::string>{"Error Code :31"});
    EXPECT_EQ(SendReadVersion(link), kExchangeComplete);
    EXPECT_EQ(rig.library.deviceOpens(), 1u);
  }
}

// The same error from a device that has left the bus means the device is gone: the handle is
// dropped and the pipes are reset in silence, as for any lost handle.
TEST(LibusbLibrary, BusErrorOfADeviceThatHasLeftIsALostHandle) {
  for (const int status : {-EIO, -EPROTO}) {
    SCOPED_TRACE(status);
    UsbRig rig;
    PipeTransport& link = rig.session.link;
    CountLikeDetection(rig);
    ASSERT_EQ(SendReadVersion(link), kExchangeComplete);
    const PipeHandle out = Open(rig.library, WriteDirection);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    BusWatch watch;
    const std::size_t submitted = rig.bus.traffic().submitted;

    rig.bus.Unplug(status);
    watch.AwaitDeparture();
    std::uint8_t byte = 0x00;
    std::uint32_t count = 0;
    EXPECT_EQ(rig.library.MPUSBWrite(out, &byte, 1, &count, 100), 0u);
    EXPECT_EQ(rig.library.GetLastError(), ERROR_INVALID_HANDLE);
    // The URB went out and ended with the bus error; the handle was dropped, so the pipe is
    // stale now and a second write does not reach the bus.
    EXPECT_EQ(rig.bus.traffic().submitted, submitted + 1);
    EXPECT_EQ(rig.library.MPUSBWrite(out, &byte, 1, &count, 100), 0u);
    EXPECT_EQ(rig.library.GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(rig.bus.traffic().submitted, submitted + 1);
    rig.library.MPUSBClose(out);
  }
}

// Where libusb brings no hot-plug news, the device count of the next detection is where a
// device that re-enumerated is noticed: that detection finds it at once.
TEST(LibusbLibrary, WithoutHotPlugEventsTheCountNoticesADeviceThatReEnumerated) {
  UsbRig rig(DeviceMode::Bootloader, {}, Chip::Pic18F4550, LibusbOptions{.hotplugEvents = false});
  rig.handlers.CheckForUsbKolvat();
  ASSERT_TRUE(rig.session.detection.bootloaderFound);
  rig.bus.Unplug();
  AwaitCount(rig.library, 0);
  rig.bus.Plug(DeviceMode::Bootloader);
  AwaitCount(rig.library, 1);

  rig.handlers.CheckForUsbKolvat();
  EXPECT_TRUE(rig.session.detection.bootloaderFound);
  EXPECT_TRUE(rig.window.notices.empty());
  EXPECT_EQ(rig.library.deviceOpens(), 2u);
  EXPECT_EQ(rig.bus.traffic().clientsClosed, 1u);
}

// Device numbers come round again: a device that re-enumerates some hundreds of times (resets,
// hand-overs) stays on the bus, and is found after the last time.
TEST(LibusbLibrary, ManyReEnumerationsKeepTheDeviceOnTheBus) {
  UsbRig rig;
  BusWatch watch;
  for (int plug = 0; plug < 300; ++plug) {
    rig.bus.Plug(DeviceMode::Bootloader);
    // The next departure and return only once libusb has taken the news of this one: umockdev
    // ends the process when a listener's queue of events is full.
    watch.AwaitArrival(rig.bus);
  }
  EXPECT_EQ(rig.bus.enumerations(), 301u);
  AwaitCount(rig.library, 1);
  DetectUntil(rig.handlers, [&] { return rig.session.detection.bootloaderFound; });
  EXPECT_TRUE(rig.session.detection.bootloaderFound);
}

TEST(LibusbLibrary, FindsTheDeviceAgainAfterItReEnumerates) {
  UsbRig rig;
  PipeTransport& link = rig.session.link;
  CountLikeDetection(rig);
  ASSERT_EQ(SendReadVersion(link), kExchangeComplete);
  const std::string firstNode = rig.bus.DeviceNode();
  const PipeHandle staleOut = Open(rig.library, WriteDirection);

  rig.bus.Unplug();
  AwaitCount(rig.library, 0);
  rig.bus.Plug(DeviceMode::Bootloader);
  AwaitCount(rig.library, 1);
  EXPECT_NE(rig.bus.DeviceNode(), firstNode);

  ASSERT_TRUE(CountLikeDetection(rig));
  EXPECT_EQ(SendReadVersion(link), kExchangeComplete);
  EXPECT_EQ(rig.library.deviceOpens(), 2u);
  EXPECT_EQ(rig.bus.enumerations(), 2u);
  // The handle of the device that left was closed, not leaked.
  EXPECT_EQ(rig.bus.traffic().clientsConnected, 2u);
  EXPECT_EQ(rig.bus.traffic().clientsClosed, 1u);

  // A pipe of the device as it was before belongs to a device that is gone.
  std::uint8_t byte = 0x00;
  std::uint32_t count = 0;
  EXPECT_EQ(rig.library.MPUSBWrite(staleOut, &byte, 1, &count, 100), 0u);
  EXPECT_EQ(rig.library.GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(rig.library.MPUSBClose(staleOut));
}

// A wait for a change of places ends when a device leaves or arrives: from libusb's hot-plug
// news where the context has them, else by looking at the bus every 500 ms. The bus is
// plugged and unplugged until the waiting thread has seen a change, so that a change just
// before its wait began cannot leave it waiting.
TEST(LibusbLibrary, AWaitForPlacesEndsWhenADeviceArrivesOrLeaves) {
  for (const bool hotplug : {true, false}) {
    SCOPED_TRACE(hotplug ? "hot-plug events" : "polling");
    UsbRig rig(DeviceMode::Bootloader, {}, Chip::Pic18F4550, LibusbOptions{hotplug});
    const auto context = std::make_shared<LibusbContext>(LibusbOptions{hotplug});
    LibusbLibrary waiting(context);
    EXPECT_EQ(context->HotplugEvents(), hotplug);
    std::atomic<bool> returned{false};
    bool changed = false;
    std::thread waiter([&] {
      changed = waiting.WaitForPlacesChange(kDeviceId, std::chrono::seconds(60));
      returned = true;
    });
    bool plugged = true;
    while (!returned) {
      if (plugged)
        rig.bus.Unplug();
      else
        rig.bus.Plug(DeviceMode::Bootloader);
      plugged = !plugged;
      AwaitCount(rig.library, plugged ? 1 : 0);
    }
    waiter.join();
    EXPECT_TRUE(changed);
    if (hotplug) {
      EXPECT_GT(context->HotplugEventCount(), 0u);
    }
  }
}

TEST(LibusbLibrary, AWaitForPlacesWithoutAChangeEndsWithItsTime) {
  UsbRig rig;
  EXPECT_FALSE(rig.library.WaitForPlacesChange(kDeviceId, std::chrono::milliseconds(200)));
  EXPECT_FALSE(rig.library.WaitForPlacesChange(kDeviceId, std::chrono::milliseconds(0)));
}
}  // namespace
}  // namespace vantro::testing
