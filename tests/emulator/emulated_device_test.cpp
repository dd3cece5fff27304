// The emulated device as the program meets it: through the real pipe transport and command
// packets. Flash that only clears bits, the protected bootloader area and its signature word,
// the modes and what a reset enters, the chip's flash end, and each scripted fault.
#include "emulator/emulated_device.h"

#include <gtest/gtest.h>
#include <numeric>
#include "core/runtime_failure.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "emulator/emulated_library.h"
#include "operations/session.h"
#include "tests/support/pipe_transport_access.h"
#include "tests/support/recording_reporter.h"
#include "transport/command_packets.h"
#include "transport/pipe_transport.h"

namespace vantro {
namespace {

using testing::RecordingReporter;
using Bytes = std::vector<std::uint8_t>;
using Chunk = std::array<std::uint8_t, kFlashChunkSize>;

Chunk Pattern(std::uint8_t seed) {
  Chunk chunk{};
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    chunk[i] = static_cast<std::uint8_t>(seed * 13 + i * 29 + 1);
  }
  return chunk;
}

Chunk Filled(std::uint8_t value) {
  Chunk chunk{};
  chunk.fill(value);
  return chunk;
}

class EmulatedDeviceTest : public ::testing::Test {
 protected:
  explicit EmulatedDeviceTest(Chip chip = Chip::Pic18F4550,
                              DeviceMode mode = DeviceMode::Bootloader)
      : device(chip, 4, mode) {
    link.AllowExchanges(true);
  }

  // The 16 bytes that a ReadFlash at the address brings back; fails the test when the reply
  // is not a whole one declaring 16 bytes.
  Chunk ReadChunk(std::uint32_t address) {
    EXPECT_EQ(SendReadFlash(link, address), kExchangeComplete);
    EXPECT_EQ(link.receiveBuffer()[reply::kReadCount], kFlashChunkSize);
    Chunk chunk{};
    std::copy_n(link.receiveBuffer().begin() + reply::kData, chunk.size(), chunk.begin());
    return chunk;
  }

  Bytes BootArea() const {
    const auto flash = device.flash();
    return Bytes(flash.begin(), flash.begin() + EmulatedDevice::kBootloaderEnd);
  }

  // Sends raw bytes as a packet, for packets the command functions do not build.
  std::int32_t SendRaw(const Bytes& bytes, std::uint8_t replyLength) {
    std::copy(bytes.begin(), bytes.end(), PipeTransportTestAccess::SendBuffer(link).begin());
    return link.UsbTransaction(static_cast<std::uint8_t>(bytes.size()), replyLength);
  }

  EmulatedDevice device;
  EmulatedLibrary library{device};
  RecordingReporter window;
  Session linkSession{library, window};
  PipeTransport& link = linkSession.link;
};

TEST_F(EmulatedDeviceTest, WriteWithoutEraseOnlyClearsBitsAndShowsInTheReadBack) {
  const std::uint32_t address = 0x1230;
  SendEraseFlash(link, address);
  EXPECT_EQ(ReadChunk(address), Filled(0xFF));

  SendWriteFlash(link, address, Pattern(1));
  EXPECT_EQ(ReadChunk(address), Pattern(1));

  // A second write without an erase ANDs into what is there.
  SendWriteFlash(link, address, Pattern(2));
  Chunk anded{};
  for (std::size_t i = 0; i < anded.size(); ++i)
    anded[i] = Pattern(1)[i] & Pattern(2)[i];
  ASSERT_NE(anded, Pattern(2));
  EXPECT_EQ(ReadChunk(address), anded);

  SendEraseFlash(link, address);
  SendWriteFlash(link, address, Pattern(2));
  EXPECT_EQ(ReadChunk(address), Pattern(2));
}

TEST_F(EmulatedDeviceTest, EraseClearsTheWholeAlignedBlockAndNoMore) {
  for (std::uint32_t address = 0x1000; address < 0x10C0; address += kFlashChunkSize) {
    SendWriteFlash(link, address, Filled(0x00));
  }
  SendEraseFlash(link, 0x1050);  // inside the block 0x1040..0x107F
  EXPECT_EQ(ReadChunk(0x1030), Filled(0x00));
  for (std::uint32_t address = 0x1040; address < 0x1080; address += kFlashChunkSize) {
    EXPECT_EQ(ReadChunk(address), Filled(0xFF)) << address;
  }
  EXPECT_EQ(ReadChunk(0x1080), Filled(0x00));
}

TEST_F(EmulatedDeviceTest, CommandsNeverChangeTheBootloaderAreaButForTheSignature) {
  const Bytes before = BootArea();
  for (const std::uint32_t address : {0x0000u, 0x00C0u, 0x07C0u}) {
    SendEraseFlash(link, address);
  }
  SendWriteFlash(link, 0x0000, Filled(0x00));
  SendWriteFlash(link, 0x00F8, Filled(0x00));
  // A write that starts below the application area changes only its part from 0x0800 on.
  SendEraseFlash(link, 0x0800);
  SendWriteFlash(link, 0x07F8, Filled(0x00));
  EXPECT_EQ(BootArea(), before);
  Chunk expected = Filled(0xFF);
  std::fill_n(expected.begin(), 8, 0x00);
  EXPECT_EQ(ReadChunk(0x0800), expected);

  EXPECT_FALSE(device.IsSigned());
  SendSignFirmware(link);
  EXPECT_TRUE(device.IsSigned());
  Bytes signedArea = before;
  signedArea[0xFE] = 0x00;
  signedArea[0xFF] = 0x00;
  EXPECT_EQ(BootArea(), signedArea);
}

TEST_F(EmulatedDeviceTest, SignatureTakesOnlyTheSignaturePacket) {
  const Bytes before = BootArea();
  SendRaw({0x05, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, 1);  // address 0x000000
  SendRaw({0x05, 0x04, 0xFE, 0x00, 0x00, 0x00, 0x00}, 1);  // length 4
  EXPECT_EQ(BootArea(), before);
  EXPECT_FALSE(device.IsSigned());
}

TEST_F(EmulatedDeviceTest, ErasingTheApplicationAreaClearsTheSignature) {
  SendSignFirmware(link);
  ASSERT_TRUE(device.IsSigned());
  SendEraseFlash(link, 0x0000);  // the protected area: no effect, signature kept
  EXPECT_TRUE(device.IsSigned());
  SendEraseFlash(link, 0x7FC0);
  EXPECT_FALSE(device.IsSigned());
  EXPECT_EQ(device.FlashByte(0xFE), 0xFF);
  EXPECT_EQ(device.FlashByte(0xFF), 0xFF);
}

TEST_F(EmulatedDeviceTest, BootloaderAnswersTheVersionQuery) {
  ASSERT_EQ(SendReadVersion(link), kExchangeComplete);
  EXPECT_EQ(link.receiveBuffer()[0], 0x00);
  EXPECT_EQ(link.receiveBuffer()[2], 4);
  EXPECT_EQ(link.receiveBuffer()[3], 1);
}

// ReadFlash of the two device ID bytes answers as the chip would (each of the four, with its
// flash): DEVID1 with the part number in bits 7..5 and the revision below, DEVID2 0x12.
TEST_F(EmulatedDeviceTest, AnswersTheDeviceIdReadAsItsChip) {
  for (const auto& [chip, devid1, flashEnd] : {std::tuple{Chip::Pic18F4550, 0x07, 0x7FFFu},
                                               {Chip::Pic18F4455, 0x27, 0x5FFFu},
                                               {Chip::Pic18F2550, 0x47, 0x7FFFu},
                                               {Chip::Pic18F2455, 0x67, 0x5FFFu}}) {
    EmulatedDevice part(chip);
    EXPECT_EQ(part.flashEnd(), flashEnd) << ChipName(chip);
    EmulatedLibrary partLibrary(part);
    Session partSession(partLibrary, window);
    PipeTransport& partLink = partSession.link;
    partLink.AllowExchanges(true);
    ASSERT_EQ(SendReadFlash(partLink, EmulatedDevice::kDeviceIdAddress, 2), kExchangeComplete);
    EXPECT_EQ(Bytes(partLink.receiveBuffer().begin(), partLink.receiveBuffer().begin() + 7),
              (Bytes{0x01, 0x02, 0xFE, 0xFF, 0x3F, static_cast<std::uint8_t>(devid1), 0x12}));
  }
  device.SetDeviceId(0x45, 0x12);  // a PIC18F2550 of revision 5
  ASSERT_EQ(SendReadFlash(link, EmulatedDevice::kDeviceIdAddress + 1, 1), kExchangeComplete);
  EXPECT_EQ(link.receiveBuffer()[reply::kData], 0x12);
  ASSERT_EQ(SendReadFlash(link, EmulatedDevice::kDeviceIdAddress, 1), kExchangeComplete);
  EXPECT_EQ(link.receiveBuffer()[reply::kData], 0x45);
}

// A 64-byte reply holds 59 data bytes behind its header: the longest read that can be asked
// for comes back whole, and a longer one is not sent.
TEST_F(EmulatedDeviceTest, TheLongestReadIsFiftyNineBytes) {
  Bytes flash(59);
  std::iota(flash.begin(), flash.end(), std::uint8_t{0x40});
  device.ProgramFlash(0x0800, flash);
  ASSERT_EQ(SendReadFlash(link, 0x0800, 59), kExchangeComplete);
  EXPECT_EQ(link.receiveBuffer()[reply::kReadCount], 59);
  EXPECT_EQ(Bytes(link.receiveBuffer().begin() + 5, link.receiveBuffer().begin() + 64), flash);
  const std::size_t sent = device.receivedPackets().size();
  EXPECT_THROW(SendReadFlash(link, 0x0800, 60), RangeCheckFailure);
  EXPECT_EQ(device.receivedPackets().size(), sent);
}

// Each way of mishandling a long read, against a 59-byte and a 16-byte read of the same flash:
// the 16-byte read is never touched.
TEST_F(EmulatedDeviceTest, LongReadRepliesMishandleOnlyReadsOfMoreThanSixteenBytes) {
  Bytes flash(59);
  std::iota(flash.begin(), flash.end(), std::uint8_t{0x40});
  device.ProgramFlash(0x0800, flash);
  struct Case {
    LongReadReply reply;
    std::int32_t code;       // of the 59-byte read
    std::uint8_t count;      // declared
    std::size_t rightBytes;  // leading data bytes that equal flash
  };
  const Case cases[] = {
      {LongReadReply::Honoured, kExchangeComplete, 59, 59},
      {LongReadReply::CappedAt16, kExchangeShort, 16, 16},
      {LongReadReply::CutShort, kExchangeShort, 59, 16},
      {LongReadReply::WrongBeyond16, kExchangeComplete, 59, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reply));
    device.SetLongReadReply(c.reply);
    PipeTransportTestAccess::ReceiveBuffer(link).fill(0);
    EXPECT_EQ(SendReadFlash(link, 0x0800, 59), c.code);
    EXPECT_EQ(link.receiveBuffer()[reply::kReadCount], c.count);
    const auto data = link.receiveBuffer().begin() + reply::kData;
    EXPECT_EQ(Bytes(data, data + static_cast<std::ptrdiff_t>(c.rightBytes)),
              Bytes(flash.begin(), flash.begin() + static_cast<std::ptrdiff_t>(c.rightBytes)));
    if (c.rightBytes < 59) {
      EXPECT_NE(Bytes(data + 16, data + 59), Bytes(flash.begin() + 16, flash.end()));
    }
    Chunk second{};
    std::copy_n(flash.begin() + 16, second.size(), second.begin());
    EXPECT_EQ(ReadChunk(0x0810), second);
  }
}

TEST(EmulatedDeviceClockTest, KeepsItsOwnClockUnlessOneIsHandedIn) {
  EmulatedDevice device;
  device.clock().Wait(std::chrono::milliseconds(5));
  EXPECT_EQ(device.clock().Now(), std::chrono::milliseconds(5));
  // Another device keeps its own time.
  EmulatedDevice other;
  EXPECT_EQ(other.clock().Now(), DeviceDuration(0));

  VirtualClock shared;
  device.UseClock(shared);
  device.clock().Wait(std::chrono::milliseconds(7));
  EXPECT_EQ(shared.Now(), std::chrono::milliseconds(7));
}

struct ResetCase {
  const char* name;
  DeviceMode start;
  bool firmwareSigned;
  bool activateFirst;
  DeviceMode expected;
  std::uint8_t expectedKind;  // byte 3 of the version reply afterwards
};

void PrintTo(const ResetCase& c, std::ostream* os) {
  *os << c.name;
}

class ResetTest : public EmulatedDeviceTest, public ::testing::WithParamInterface<ResetCase> {
 protected:
  ResetTest() : EmulatedDeviceTest(Chip::Pic18F4550, GetParam().start) {}
};

TEST_P(ResetTest, EntersTheModeItShould) {
  const ResetCase& c = GetParam();
  if (c.firmwareSigned) {
    device.ProgramFlash(EmulatedDevice::kSignatureAddress, Bytes{0x00, 0x00});
  }
  std::vector<DeviceMode> resets;
  device.onReset = [&](DeviceMode next) { resets.push_back(next); };
  if (c.activateFirst) {
    EXPECT_EQ(SendActivateBootloader(link), kExchangeComplete);
  }
  // The reply of a reset is a read of nothing, which succeeds at once although the device has
  // left the bus; it is back once the clock has passed the time a re-enumeration takes.
  const DeviceDuration sent = device.clock().Now();
  EXPECT_EQ(SendResetDevice(link), kExchangeComplete);
  EXPECT_EQ(device.clock().Now() - sent, device.timing().frame);
  EXPECT_EQ(resets, std::vector<DeviceMode>{c.expected});
  EXPECT_EQ(library.openPipeCount(), 0u);
  EXPECT_EQ(device.mode(), DeviceMode::Detached);
  ASSERT_TRUE(device.backOnBus().has_value());
  EXPECT_EQ(*device.backOnBus(),
            sent + device.timing().commandHandling + device.timing().Reenumeration());
  device.clock().WaitUntil(*device.backOnBus() - DeviceDuration(1));
  EXPECT_FALSE(device.attached());
  device.clock().Wait(DeviceDuration(1));
  EXPECT_EQ(device.mode(), c.expected);
  EXPECT_FALSE(device.backOnBus().has_value());

  ASSERT_EQ(SendReadVersion(link), kExchangeComplete);
  EXPECT_EQ(link.receiveBuffer()[0], 0x00);
  EXPECT_EQ(link.receiveBuffer()[3], c.expectedKind);
  EXPECT_TRUE(window.notices.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ResetTest,
    ::testing::Values(ResetCase{"UnsignedBootloaderStays", DeviceMode::Bootloader, false, false,
                                DeviceMode::Bootloader, 1},
                      ResetCase{"SignedBootloaderStartsTheApplication", DeviceMode::Bootloader,
                                true, false, DeviceMode::Application, 2},
                      ResetCase{"ApplicationRestartsItself", DeviceMode::Application, true, false,
                                DeviceMode::Application, 2},
                      ResetCase{"HandOverEntersTheBootloader", DeviceMode::Application, true, true,
                                DeviceMode::Bootloader, 1}),
    [](const auto& test) { return std::string(test.param.name); });

class ApplicationModeTest : public EmulatedDeviceTest {
 protected:
  ApplicationModeTest() : EmulatedDeviceTest(Chip::Pic18F4550, DeviceMode::Application) {}
};

TEST_F(ApplicationModeTest, AnswersKindTwoAndTakesNoFlashCommand) {
  ASSERT_EQ(SendReadVersion(link), kExchangeComplete);
  EXPECT_EQ(link.receiveBuffer()[0], 0x00);
  EXPECT_EQ(link.receiveBuffer()[3], 2);

  const std::uint8_t before = device.FlashByte(0x0900);
  SendEraseFlash(link, 0x0900);
  EXPECT_EQ(SendReadFlash(link, 0x0900), kExchangeFailed);  // no answer: the read times out
  EXPECT_EQ(device.FlashByte(0x0900), before);
  EXPECT_EQ(window.notices.back(), "Error Code :121");
}

TEST_F(ApplicationModeTest, HandOverReplyIsSixteenBytesAndStaleBytesPassThrough) {
  PipeTransportTestAccess::SendBuffer(link)[4] = 0xAB;
  PipeTransportTestAccess::SendBuffer(link)[15] = 0xCD;
  ASSERT_EQ(SendActivateBootloader(link), kExchangeComplete);
  const Bytes sent = device.receivedPackets().back();
  EXPECT_EQ(sent.size(), 16u);
  EXPECT_EQ(sent[4], 0xAB);
  EXPECT_EQ(sent[15], 0xCD);
}

class SmallChipTest : public EmulatedDeviceTest {
 protected:
  SmallChipTest() : EmulatedDeviceTest(Chip::Pic18F4455) {}
};

TEST_F(SmallChipTest, FlashEndsAt0x5FFF) {
  EXPECT_EQ(device.flashEnd(), 0x5FFFu);
  EXPECT_EQ(device.flash().size(), 0x6000u);

  SendEraseFlash(link, 0x5FC0);
  SendWriteFlash(link, 0x5FF0, Pattern(3));
  EXPECT_EQ(ReadChunk(0x5FF0), Pattern(3));

  // Above the end nothing is erased or written, and reads give 0x00.
  SendEraseFlash(link, 0x6000);
  SendWriteFlash(link, 0x6000, Pattern(4));
  EXPECT_EQ(ReadChunk(0x6000), Filled(0x00));
  EXPECT_EQ(ReadChunk(0x7FF0), Filled(0x00));

  // A read across the end: eight flash bytes, then zeros.
  Chunk expected = Filled(0x00);
  std::copy_n(Pattern(3).begin() + 8, 8, expected.begin());
  EXPECT_EQ(ReadChunk(0x5FF8), expected);
}

// Each fault kind once, on the exchange it is scripted for: the exchange code that the
// transport sees, the notice (if any), whether the packet took effect and what became of the
// reply buffer.
struct FaultCase {
  const char* name;
  Fault fault;
  std::int32_t expectedCode;
  const char* expectedNotice;  // nullptr: none
  bool writeTakesEffect;       // for a fault on the WriteFlash
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

Fault OnWrite(FaultKind kind) {
  return Fault::OnCommand(static_cast<std::uint8_t>(Command::WriteFlash), 0x2000, kind);
}

class WriteFaultTest : public EmulatedDeviceTest,
                       public ::testing::WithParamInterface<FaultCase> {};

TEST_P(WriteFaultTest, AffectsOnlyTheExchangeItIsScriptedFor) {
  const FaultCase& c = GetParam();
  device.AddFault(c.fault);
  SendEraseFlash(link, 0x2000);
  PipeTransportTestAccess::ReceiveBuffer(link).fill(0xEE);
  const PacketBuffer before = link.receiveBuffer();

  EXPECT_EQ(SendWriteFlash(link, 0x2000, Filled(0x00)), c.expectedCode);
  EXPECT_EQ(library.openPipeCount(), 0u);
  if (c.expectedNotice) {
    EXPECT_EQ(window.notices, std::vector<std::string>{c.expectedNotice});
  } else {
    EXPECT_TRUE(window.notices.empty());
  }
  if (c.expectedCode != kExchangeComplete) {
    EXPECT_EQ(link.receiveBuffer(), before);
  }
  EXPECT_EQ(device.FlashByte(0x2000), c.writeTakesEffect ? 0x00 : 0xFF);

  // A fault scripted once is spent: the same packet goes through now.
  if (device.attached()) {
    EXPECT_EQ(SendWriteFlash(link, 0x2000, Filled(0x00)), kExchangeComplete);
    EXPECT_EQ(device.FlashByte(0x2000), 0x00);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WriteFaultTest,
    ::testing::Values(
        FaultCase{"NoReply", OnWrite(FaultKind::NoReply), kExchangeFailed, "Error Code :121", true},
        FaultCase{"IgnorePacket", OnWrite(FaultKind::IgnorePacket), kExchangeFailed,
                  "Error Code :121", false},
        FaultCase{"StallWrite", OnWrite(FaultKind::StallWrite), kExchangeFailed, "Error Code :31",
                  false},
        FaultCase{"StallRead", OnWrite(FaultKind::StallRead), kExchangeFailed, "Error Code :31",
                  true},
        FaultCase{"TimeOutWrite", OnWrite(FaultKind::TimeOutWrite), kExchangeFailed,
                  "Error Code :121", false},
        FaultCase{"TimeOutRead", OnWrite(FaultKind::TimeOutRead), kExchangeFailed,
                  "Error Code :121", true},
        // A device that has gone leaves ERROR_INVALID_HANDLE: the pipes are reset silently.
        FaultCase{"Detach", OnWrite(FaultKind::Detach), kExchangeFailed, nullptr, false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(EmulatedDeviceTest, ShortReplyDeliversOnlyItsFirstBytes) {
  Fault fault = Fault::OnCommand(static_cast<std::uint8_t>(Command::ReadFlash), 0x0000,
                                 FaultKind::ShortReply);
  fault.length = 3;
  device.AddFault(fault);
  PipeTransportTestAccess::ReceiveBuffer(link).fill(0xEE);
  EXPECT_EQ(SendReadFlash(link, 0x0000), kExchangeShort);
  EXPECT_EQ(link.receiveBuffer()[0], 0x01);
  EXPECT_EQ(link.receiveBuffer()[1], 16);
  EXPECT_EQ(link.receiveBuffer()[2], 0x00);
  EXPECT_EQ(link.receiveBuffer()[3], 0xEE);
  EXPECT_EQ(link.receiveBuffer()[5], 0xEE);
}

TEST_F(EmulatedDeviceTest, ChangedByteFlipsTheMaskedBitsOfOneReplyByte) {
  Fault fault = Fault::OnCommand(static_cast<std::uint8_t>(Command::ReadFlash), 0x0000,
                                 FaultKind::ChangedByte);
  fault.offset = 7;
  fault.mask = 0x81;
  device.AddFault(fault);
  const std::uint8_t stored = device.FlashByte(0x0002);
  ASSERT_EQ(SendReadFlash(link, 0x0000), kExchangeComplete);
  EXPECT_EQ(link.receiveBuffer()[7], stored ^ 0x81);
  EXPECT_EQ(link.receiveBuffer()[6], device.FlashByte(0x0001));
  EXPECT_EQ(device.FlashByte(0x0002), stored);  // the flash itself is unchanged
}

TEST_F(EmulatedDeviceTest, DetachLeavesTheBusUntilAttachedAgain) {
  device.AddFault(Fault::AtExchange(1, FaultKind::Detach));
  EXPECT_EQ(SendReadVersion(link), kExchangeComplete);  // exchange 0
  EXPECT_EQ(SendReadVersion(link), kExchangeFailed);    // exchange 1: gone
  EXPECT_FALSE(device.attached());
  EXPECT_EQ(library.MPUSBGetDeviceCount(DeviceIdString.data()), 0u);
  // Afterwards no pipe opens and nothing reaches the device.
  EXPECT_EQ(SendReadVersion(link), kExchangeNoPipe);
  EXPECT_EQ(device.receivedPackets().size(), 2u);
  EXPECT_EQ(library.openPipeCount(), 0u);
  EXPECT_TRUE(window.notices.empty());

  device.Attach(DeviceMode::Bootloader);
  EXPECT_EQ(library.MPUSBGetDeviceCount(DeviceIdString.data()), 1u);
  EXPECT_EQ(SendReadVersion(link), kExchangeComplete);
}

TEST_F(EmulatedDeviceTest, FaultsMatchByExchangeCommandAndAddressAndRepeatWhenAsked) {
  Fault everyRead =
      Fault::OnCommand(static_cast<std::uint8_t>(Command::ReadFlash), 0x0840, FaultKind::NoReply);
  everyRead.once = false;
  device.AddFault(everyRead);
  device.AddFault(Fault::AtExchange(3, FaultKind::NoReply));

  EXPECT_EQ(SendReadFlash(link, 0x0800), kExchangeComplete);  // 0: other address
  EXPECT_EQ(SendReadFlash(link, 0x0840), kExchangeFailed);    // 1
  EXPECT_EQ(SendReadFlash(link, 0x0840), kExchangeFailed);    // 2: still there
  EXPECT_EQ(SendReadFlash(link, 0x0800), kExchangeFailed);    // 3: the numbered one
  EXPECT_EQ(SendReadFlash(link, 0x0800), kExchangeComplete);  // 4
  device.ClearFaults();
  EXPECT_EQ(SendReadFlash(link, 0x0840), kExchangeComplete);
}

TEST_F(EmulatedDeviceTest, RecordsEveryPacketAsItWentOut) {
  device.AddFault(Fault::AtExchange(1, FaultKind::StallWrite));
  SendEraseFlash(link, 0x0800);
  SendWriteFlash(link, 0x0800, Pattern(5));
  SendResetDevice(link);
  const auto& packets = device.receivedPackets();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0], (Bytes{0x03, 0x01, 0x00, 0x08, 0x00}));
  EXPECT_EQ(packets[1].size(), 21u);  // the faulted one is recorded too
  EXPECT_EQ(packets[1][0], 0x02);
  const Chunk written = Pattern(5);
  EXPECT_TRUE(std::equal(written.begin(), written.end(), packets[1].begin() + 5));
  EXPECT_EQ(packets[2], Bytes{0xFF});
  device.ClearRecording();
  EXPECT_TRUE(device.receivedPackets().empty());
}

}  // namespace
}  // namespace vantro
