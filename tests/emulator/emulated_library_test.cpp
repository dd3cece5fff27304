// The library seam over the emulated device, called directly: device counting, pipe opens per
// direction and their bookkeeping, and the last-error codes that a real library leaves.
#include "emulator/emulated_library.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "emulator/emulated_device.h"
#include "operations/session.h"
#include "tests/support/pipe_transport_access.h"
#include "tests/support/recording_reporter.h"
#include "transport/command_packets.h"
#include "transport/pipe_transport.h"

namespace vantro {
namespace {

// Tests the library calls one by one, much as a transport would make them: open a write pipe and a
// read pipe, write one command packet, then read its reply. The library works on an emulated
// device that the test also holds, so a detach or a fault scripted on the device shows up in the
// result of the next library call and in its last-error code. The write must come before the read,
// because a reply exists only once a packet is pending. The tests at the end go through Session
// and PipeTransport instead, to check which device an instance reaches and that transactions leave
// no pipe open.
constexpr const char* kDeviceId = "vid_04d8&pid_ff0b";
constexpr const char* kEndpoint = "\\MCHP_EP1";
// Command 0x01, a count of 0x10 (16 bytes), then the address with its low byte first: 00 08 00 is
// 0x000800.
constexpr std::array<std::uint8_t, 5> kReadFlashAt0x0800 = {0x01, 0x10, 0x00, 0x08, 0x00};
// Five header bytes and the 16 data bytes asked for: 5 + 16 = 21.
constexpr std::uint32_t kReadFlashReply = 21;

class EmulatedLibraryTest : public ::testing::Test {
 protected:
  // Hands back INVALID_HANDLE_VALUE unchecked, since several tests expect the open to be refused.
  PipeHandle Open(std::uint32_t direction) {
    return library.MPUSBOpen(0, kDeviceId, kEndpoint, direction, 0);
  }

  // Opens both pipes and writes the packet; the result of the write.
  std::uint32_t OpenAndWrite(const std::uint8_t* packet, std::uint32_t length) {
    // Both handles stay in the fixture so that Read can finish the exchange begun here.
    out = Open(WriteDirection);
    in = Open(ReadDirection);
    // EXPECT and not ASSERT: the fatal GoogleTest macros need a function that returns void.
    EXPECT_NE(out, INVALID_HANDLE_VALUE);
    EXPECT_NE(in, INVALID_HANDLE_VALUE);
    std::uint32_t sent = 0;
    return library.MPUSBWrite(out, packet, length, &sent, kWriteTimeoutMs);
  }

  // Uses the handle in the member in, so the read pipe must have been opened first. The length
  // must not exceed the 65 bytes of the buffer.
  std::uint32_t Read(std::uint32_t length) {
    // A value that no read here gives, so a length of 0 afterwards was really stored by the
    // library.
    lengthRead = 0xDEAD;
    return library.MPUSBRead(in, buffer.data(), length, &lengthRead, kReadTimeoutMs);
  }

  EmulatedDevice device;
  // Declared after the device it refers to, so it is built later and destroyed earlier.
  EmulatedLibrary library{device};
  PipeHandle out = INVALID_HANDLE_VALUE;
  PipeHandle in = INVALID_HANDLE_VALUE;
  // Starts as zeros; the tests take a zero that is still there as proof that nothing was delivered
  // to that place.
  std::array<std::uint8_t, 65> buffer{};
  std::uint32_t lengthRead = 0;
};

TEST_F(EmulatedLibraryTest, CountsTheDeviceByItsIdentityInAnyCase) {
  EXPECT_EQ(library.MPUSBGetDeviceCount(kDeviceId), 1u);
  EXPECT_EQ(library.MPUSBGetDeviceCount("VID_04D8&PID_FF0B"), 1u);
  // Differs from the device's identity in the last digit only.
  EXPECT_EQ(library.MPUSBGetDeviceCount("vid_04d8&pid_ff0c"), 0u);
  device.Detach();
  EXPECT_EQ(library.MPUSBGetDeviceCount(kDeviceId), 0u);
}

TEST_F(EmulatedLibraryTest, OpensOnlyTheDevicesEndpointInAKnownDirection) {
  // Each of these four opens has one wrong argument: endpoint, instance, identity, then direction.
  EXPECT_EQ(library.MPUSBOpen(0, kDeviceId, "\\MCHP_EP2", WriteDirection, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(library.MPUSBOpen(1, kDeviceId, kEndpoint, WriteDirection, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(library.MPUSBOpen(0, "vid_1234&pid_5678", kEndpoint, ReadDirection, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(Open(2), INVALID_HANDLE_VALUE);
  EXPECT_EQ(library.GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(library.openPipeCount(), 0u);

  const PipeHandle write = Open(WriteDirection);
  const PipeHandle read = Open(ReadDirection);
  EXPECT_NE(write, INVALID_HANDLE_VALUE);
  EXPECT_NE(read, INVALID_HANDLE_VALUE);
  EXPECT_NE(write, read);
  EXPECT_EQ(library.openPipeCount(), 2u);

  // A pipe serves only its own direction.
  std::uint32_t count = 0;
  // The handle is open and the packet is well formed, so the direction alone causes the failure.
  EXPECT_EQ(library.MPUSBWrite(read, kReadFlashAt0x0800.data(), 5, &count, 100), 0u);
  EXPECT_EQ(library.GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(library.MPUSBRead(write, buffer.data(), 21, &count, 1000), 0u);
  EXPECT_EQ(library.GetLastError(), ERROR_INVALID_HANDLE);

  EXPECT_TRUE(library.MPUSBClose(write));
  EXPECT_FALSE(library.MPUSBClose(write));  // already closed
  EXPECT_TRUE(library.MPUSBClose(read));
  EXPECT_EQ(library.openPipeCount(), 0u);
  // Taken after the closes above, so only the call on the closed value could still change it.
  const std::size_t closes = library.closeCalls();
  EXPECT_FALSE(library.MPUSBClose(INVALID_HANDLE_VALUE));  // the closed value: no effect
  EXPECT_EQ(library.closeCalls(), closes);
}

TEST_F(EmulatedLibraryTest, DetachedDeviceCannotBeOpened) {
  device.Detach();
  EXPECT_EQ(Open(WriteDirection), INVALID_HANDLE_VALUE);
  EXPECT_EQ(library.GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(EmulatedLibraryTest, DeniedAccessFailsEveryOpen) {
  library.SetAccessDenied(true);
  EXPECT_EQ(Open(WriteDirection), INVALID_HANDLE_VALUE);
  EXPECT_EQ(library.GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Open(ReadDirection), INVALID_HANDLE_VALUE);
  EXPECT_EQ(library.openPipeCount(), 0u);
  library.SetAccessDenied(false);
  EXPECT_NE(Open(ReadDirection), INVALID_HANDLE_VALUE);
}

TEST_F(EmulatedLibraryTest, WholeExchangeDeliversTheReplyAndItsLength) {
  ASSERT_EQ(OpenAndWrite(kReadFlashAt0x0800.data(), 5), 1u);
  ASSERT_EQ(Read(kReadFlashReply), 1u);
  EXPECT_EQ(lengthRead, 21u);
  EXPECT_EQ(buffer[1], 16);
  // Data starts behind the five header bytes: index 5 holds the byte at 0x0800, index 20 the one
  // at 0x080F.
  EXPECT_EQ(buffer[5], device.FlashByte(0x0800));
  EXPECT_EQ(buffer[21], 0);  // nothing beyond the reply
}

TEST_F(EmulatedLibraryTest, GoneDeviceLeavesInvalidHandleOnWriteAndRead) {
  // The pipes must be opened before the detach, since a detached device refuses every open.
  out = Open(WriteDirection);
  in = Open(ReadDirection);
  device.Detach();
  std::uint32_t sent = 0;
  EXPECT_EQ(library.MPUSBWrite(out, kReadFlashAt0x0800.data(), 5, &sent, 100), 0u);
  EXPECT_EQ(library.GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(Read(kReadFlashReply), 0u);
  EXPECT_EQ(library.GetLastError(), ERROR_INVALID_HANDLE);

  // Pipes opened before the device came back belong to the device that went.
  device.Attach(DeviceMode::Bootloader);
  EXPECT_EQ(library.MPUSBWrite(out, kReadFlashAt0x0800.data(), 5, &sent, 100), 0u);
  EXPECT_EQ(library.GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(EmulatedLibraryTest, DetachDuringTheExchangeLeavesInvalidHandle) {
  // Exchange 0 is the first packet, not the opens, so both pipes still open and the write is what
  // fails.
  device.AddFault(Fault::AtExchange(0, FaultKind::Detach));
  EXPECT_EQ(OpenAndWrite(kReadFlashAt0x0800.data(), 5), 0u);
  EXPECT_EQ(library.GetLastError(), ERROR_INVALID_HANDLE);
}

// One fault and where the host notices it: at the write, or only at the read after a write that
// succeeded.
struct ErrorCase {
  const char* name;
  FaultKind kind;
  bool writeFails;  // else the read fails
  std::uint32_t error;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

// Each case gets a fresh device and library, so its fault can always be scripted for exchange 0.
class LibraryErrorTest : public EmulatedLibraryTest,
                         public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(LibraryErrorTest, LeavesTheErrorCodeOfARealLibrary) {
  const ErrorCase& c = GetParam();
  device.AddFault(Fault::AtExchange(0, c.kind));
  const std::uint32_t written = OpenAndWrite(kReadFlashAt0x0800.data(), 5);
  if (c.writeFails) {
    EXPECT_EQ(written, 0u);
  } else {
    // Fatal, because the read result says something about the fault only if the write went
    // through.
    ASSERT_EQ(written, 1u);
    EXPECT_EQ(Read(kReadFlashReply), 0u);
    EXPECT_EQ(buffer[1], 0);  // nothing delivered
  }
  EXPECT_EQ(library.GetLastError(), c.error);
}

// Stalls leave ERROR_GEN_FAILURE and timeouts ERROR_SEM_TIMEOUT. NoReply and IgnorePacket look
// alike from here: the write succeeds and the read times out. The names become part of the test
// names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Faults, LibraryErrorTest,
    ::testing::Values(ErrorCase{"StallWrite", FaultKind::StallWrite, true, ERROR_GEN_FAILURE},
                      ErrorCase{"StallRead", FaultKind::StallRead, false, ERROR_GEN_FAILURE},
                      ErrorCase{"TimeOutWrite", FaultKind::TimeOutWrite, true, ERROR_SEM_TIMEOUT},
                      ErrorCase{"TimeOutRead", FaultKind::TimeOutRead, false, ERROR_SEM_TIMEOUT},
                      ErrorCase{"NoReply", FaultKind::NoReply, false, ERROR_SEM_TIMEOUT},
                      ErrorCase{"IgnorePacket", FaultKind::IgnorePacket, false, ERROR_SEM_TIMEOUT}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(EmulatedLibraryTest, ReplyLongerThanAskedForFailsTheRead) {
  ASSERT_EQ(OpenAndWrite(kReadFlashAt0x0800.data(), 5), 1u);
  // The pending reply has 21 bytes and only 4 are asked for.
  EXPECT_EQ(Read(4), 0u);
  EXPECT_EQ(library.GetLastError(), ERROR_GEN_FAILURE);
  // A delivered reply would put its count, 16, here; the zero shows that the reply was not cut to
  // fit.
  EXPECT_EQ(buffer[1], 0);
}

TEST_F(EmulatedLibraryTest, ReadOfNothingSucceedsAtOnce) {
  // No packet is pending, so any read of bytes would time out; a read of 0 bytes does not
  // touch the bus.
  out = Open(WriteDirection);
  in = Open(ReadDirection);
  const std::size_t packets = device.receivedPackets().size();
  EXPECT_EQ(Read(0), 1u);
  EXPECT_EQ(lengthRead, 0u);
  EXPECT_EQ(device.receivedPackets().size(), packets);
  // The same pipe with one byte asked for times out, so the success above came from the length of
  // 0.
  EXPECT_EQ(Read(1), 0u);
  EXPECT_EQ(library.GetLastError(), ERROR_SEM_TIMEOUT);
}

TEST_F(EmulatedLibraryTest, OtherOpenFailuresLeaveTheirCode) {
  library.SetOpenFailure(ERROR_BUSY);
  EXPECT_EQ(Open(WriteDirection), INVALID_HANDLE_VALUE);
  EXPECT_EQ(library.GetLastError(), ERROR_BUSY);
  // ERROR_SUCCESS lifts the scripted failure.
  library.SetOpenFailure(ERROR_SUCCESS);
  EXPECT_NE(Open(WriteDirection), INVALID_HANDLE_VALUE);
}

// Three devices on one bus: each keeps its place, instance n is the n-th attached one, and a
// transaction reaches only the device of its instance.
TEST(EmulatedLibraryOfSeveralDevicesTest, PlacesInstancesAndTheirTraffic) {
  EmulatedDevice first;
  // Version 5, unlike the 4 of the third device, lets the reply show which device answered.
  EmulatedDevice second(Chip::Pic18F4455, 5);
  EmulatedDevice third(Chip::Pic18F4550, 4, DeviceMode::Application);
  EmulatedLibrary library({&first, &second, &third});
  using Places = std::vector<std::string>;
  EXPECT_EQ(library.DevicePlaces(kDeviceId), (Places{"emu-1", "emu-2", "emu-3"}));
  EXPECT_EQ(library.DevicePlaces("vid_04d8&pid_ff0c"), Places{});
  EXPECT_EQ(library.MPUSBGetDeviceCount(kDeviceId), 3u);

  testing::RecordingReporter window;
  Session linkSession{library, window};
  PipeTransport& link = linkSession.link;
  link.AllowExchanges(true);
  // Instances count from 0, so 1 is the second device.
  link.SetInstance(1);
  ASSERT_EQ(SendReadVersion(link), kExchangeComplete);
  EXPECT_EQ(link.receiveBuffer()[2], 5);  // the second device's bootloader version
  EXPECT_TRUE(first.receivedPackets().empty());
  EXPECT_EQ(second.receivedPackets().size(), 1u);
  EXPECT_TRUE(third.receivedPackets().empty());

  // With the first device gone, the second is instance 0 and the third instance 1.
  first.Detach();
  // The places keep their names when a device leaves; only the instance numbers move down.
  EXPECT_EQ(library.DevicePlaces(kDeviceId), (Places{"emu-2", "emu-3"}));
  EXPECT_EQ(library.MPUSBGetDeviceCount(kDeviceId), 2u);
  // The instance is still 1, yet the packet now goes to the third device.
  ASSERT_EQ(SendReadVersion(link), kExchangeComplete);
  EXPECT_EQ(link.receiveBuffer()[3], 2);  // application firmware
  EXPECT_EQ(third.receivedPackets().size(), 1u);
  // Two devices are attached, so 1 is the highest instance and 2 finds none.
  link.SetInstance(2);
  EXPECT_EQ(SendReadVersion(link), kExchangeNoPipe);
  EXPECT_EQ(link.lastFailure().code, ERROR_FILE_NOT_FOUND);
}

TEST(EmulatedLibraryThroughTransportTest, NoPipeOutlivesATransactionWhateverHappened) {
  EmulatedDevice device;
  EmulatedLibrary library{device};
  testing::RecordingReporter window;
  Session linkSession{library, window};
  PipeTransport& link = linkSession.link;
  link.AllowExchanges(true);
  // The faults leave passes 0 and 3 undisturbed, and the detach in pass 4 leaves pass 5 with no
  // device to open.
  device.AddFault(Fault::AtExchange(1, FaultKind::StallRead));
  device.AddFault(Fault::AtExchange(2, FaultKind::TimeOutWrite));
  device.AddFault(Fault::AtExchange(4, FaultKind::Detach));
  for (int i = 0; i < 6; ++i) {
    // The result is ignored, as it differs from pass to pass; only the state of the pipes counts
    // here.
    SendReadFlash(link, 0x0800);
    EXPECT_EQ(library.openPipeCount(), 0u) << i;
    EXPECT_FALSE(link.pipesOpen());
  }
  // Six passes with two opens each give 12. Refused opens count too, so the second pipe is tried
  // even after the first was refused.
  EXPECT_EQ(library.openCalls(), 12u);  // two per transaction, also when the device is gone
}

}  // namespace
}  // namespace vantro
