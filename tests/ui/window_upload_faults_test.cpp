// Uploads that the device or the link disturbs: each scripted fault must end in "Flash-Error",
// without the signature and with the bootloader area untouched; and over many random fault
// schedules the signature goes out only for firmware that the chip really holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>

#include "tests/support/window_session.h"
#include "transport/command_packets.h"

namespace vantro::testing {
namespace {

constexpr std::uint8_t kReadFlash = static_cast<std::uint8_t>(Command::ReadFlash);
constexpr std::uint8_t kWriteFlash = static_cast<std::uint8_t>(Command::WriteFlash);
constexpr std::uint8_t kEraseFlash = static_cast<std::uint8_t>(Command::EraseFlash);
constexpr std::uint8_t kSignFirmware = static_cast<std::uint8_t>(Command::SignFirmware);
constexpr std::uint32_t kEnd = 0x7FFF;
constexpr std::size_t kBlocks = 480;

Fault On(std::uint8_t command, std::uint32_t address, FaultKind kind) {
  return Fault::OnCommand(command, address, kind);
}

Fault ShortRead(std::uint32_t address, std::size_t length) {
  Fault fault = On(kReadFlash, address, FaultKind::ShortReply);
  fault.length = length;
  return fault;
}

Fault ChangedRead(std::uint32_t address, std::size_t offset, std::uint8_t mask) {
  Fault fault = On(kReadFlash, address, FaultKind::ChangedByte);
  fault.offset = offset;
  fault.mask = mask;
  return fault;
}

struct FaultCase {
  const char* name;
  Fault fault;
  std::uint32_t firstUnverified;  // the first 16-byte read that must count as differing
  // A failed write or read: the faulted packet is the last one to reach the device, after
  // at most one notice box.
  bool stopsTheTalk = false;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

// The image repeats one 16-byte pattern over the whole area, so a reply left over from the
// read before would match the image at the next address: only the exchange's outcome and the
// declared count can tell that nothing was verified.
class UploadFaultTest : public WindowSessionTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void SetUp() override {
    // Old, unsigned firmware of all zero bits: a lost erase leaves its bits cleared.
    device.ProgramFlash(kApplicationAreaStart, Bytes(kEnd + 1 - kApplicationAreaStart, 0x00));
    DetectAndClearRecording();
    const Bytes row = PatternBytes(16, 11);
    for (std::uint32_t address = kApplicationAreaStart; address <= kEnd; address += 16) {
      firmware.Fill(address, row);
    }
    path = WriteHexFile("firmware.hex", firmware);
    bootBefore = BootArea();
    window.log.clear();
  }

  Firmware firmware;
  std::string path;
  Bytes bootBefore;
};

TEST_P(UploadFaultTest, EndsInFlashErrorWithoutSignature) {
  const FaultCase& c = GetParam();
  device.AddFault(c.fault);
  Upload(path);

  ASSERT_FALSE(window.log.empty());
  EXPECT_EQ(window.log.back(), "Flash-Error");
  EXPECT_EQ(window.log[window.log.size() - 2], "");
  EXPECT_TRUE(PacketsWithCommand(device, kSignFirmware).empty());
  EXPECT_EQ(BootArea(), bootBefore);
  EXPECT_FALSE(device.IsSigned());
  EXPECT_FALSE(window.gaugeVisible);

  // Green up to the read that fails, red from the next paint to the end.
  const std::size_t failingRead = (c.firstUnverified - kApplicationAreaStart) / 16;
  ASSERT_EQ(window.paints.size(), kBlocks + 1920);
  for (std::size_t read = 0; read < 1920; ++read) {
    const GaugeColour expected = read <= failingRead ? GaugeColour::Green : GaugeColour::Red;
    ASSERT_EQ(window.paints[kBlocks + read].colour, expected) << read;
  }
  EXPECT_EQ(window.gaugeColour, GaugeColour::Red);

  EXPECT_LE(window.notices.size(), 1u);
  if (c.stopsTheTalk) {
    ASSERT_FALSE(device.receivedPackets().empty());
    const Bytes& last = device.receivedPackets().back();
    EXPECT_EQ(last.at(0), *c.fault.command);
    EXPECT_EQ(PacketAddress(last), *c.fault.address);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, UploadFaultTest,
    ::testing::Values(
        // During the read-back.
        FaultCase{"ReadWithoutReply", On(kReadFlash, 0x1230, FaultKind::NoReply), 0x1230, true},
        FaultCase{"ReadTimesOut", On(kReadFlash, 0x2340, FaultKind::TimeOutRead), 0x2340, true},
        FaultCase{"ReadStalls", On(kReadFlash, 0x2350, FaultKind::StallRead), 0x2350, true},
        FaultCase{"ReadIgnored", On(kReadFlash, 0x0800, FaultKind::IgnorePacket), 0x0800, true},
        FaultCase{"ShortReplyWithCount", ShortRead(0x3450, 5), 0x3450},
        FaultCase{"ShortReplyLastByteMissing", ShortRead(0x3460, 20), 0x3460},
        FaultCase{"CountZero", ChangedRead(0x4560, 1, 0x10), 0x4560},
        FaultCase{"CountAboveSixty", ChangedRead(0x4570, 1, 0x40), 0x4570},  // 80
        FaultCase{"CountTwentyFour", ChangedRead(0x4580, 1, 0x08), 0x4580},
        FaultCase{"ChangedDataByte", ChangedRead(0x5670, 12, 0x01), 0x5670},
        FaultCase{"ChangedLastDataByte", ChangedRead(0x7FF0, 20, 0x80), 0x7FF0},
        // During erasing and writing, of bytes that the file fills: the failed exchange
        // stops the talk, so nothing of the read-back verifies.
        FaultCase{"WriteStalls", On(kWriteFlash, 0x2000, FaultKind::StallWrite), 0x0800, true},
        FaultCase{"WriteTimesOut", On(kWriteFlash, 0x7FF0, FaultKind::TimeOutWrite), 0x0800, true},
        FaultCase{"WriteLost", On(kWriteFlash, 0x3010, FaultKind::IgnorePacket), 0x0800, true},
        FaultCase{"EraseLost", On(kEraseFlash, 0x0800, FaultKind::IgnorePacket), 0x0800, true},
        // The device leaves in the middle: every read from then on fails.
        FaultCase{"DetachWhileWriting", On(kWriteFlash, 0x4000, FaultKind::Detach), 0x0800, true},
        FaultCase{"DetachWhileReading", On(kReadFlash, 0x4000, FaultKind::Detach), 0x4000, true}),
    [](const auto& test) { return std::string(test.param.name); });

// The firmware verified, but the signature's exchange did not come back whole: "Flash-Error",
// never "OK". A fault before the device takes the packet leaves the chip unsigned; one after
// it may leave it signed, which the user cannot know.
TEST_F(UploadFaultTest, AnUnconfirmedSignatureIsAFlashError) {
  struct Case {
    const char* name;
    FaultKind kind;
    std::vector<std::string> notices;
    bool deviceActed;
  };
  const Case cases[] = {
      {"write stalls", FaultKind::StallWrite, {"Error Code :31"}, false},
      {"write times out", FaultKind::TimeOutWrite, {"Error Code :121"}, false},
      {"device gone", FaultKind::Detach, {}, false},
      {"packet ignored", FaultKind::IgnorePacket, {"Error Code :121"}, false},
      {"no reply", FaultKind::NoReply, {"Error Code :121"}, true},
      {"read stalls", FaultKind::StallRead, {"Error Code :31"}, true},
      {"read times out", FaultKind::TimeOutRead, {"Error Code :121"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device = EmulatedDevice(Chip::Pic18F4550, 4, DeviceMode::Bootloader);
    DetectAndClearRecording();
    window.log.clear();
    window.notices.clear();
    device.AddFault(Fault::OnCommand(kSignFirmware, std::nullopt, c.kind));
    Upload(path);
    EXPECT_EQ(window.log.back(), "Flash-Error");
    EXPECT_EQ(std::count(window.log.begin(), window.log.end(), "OK"), 0);
    EXPECT_EQ(window.notices, c.notices);
    EXPECT_EQ(PacketsWithCommand(device, kSignFirmware).size(), 1u);
    EXPECT_FALSE(FirstDifference(firmware, kEnd).has_value());
    EXPECT_EQ(device.IsSigned(), c.deviceActed);
  }
}

TEST_F(UploadFaultTest, WriteWithoutTheEraseShowsInTheReadBack) {
  // The erase of one block goes out but is dropped: the old zero bits stay.
  device.AddFault(On(kEraseFlash, 0x5000, FaultKind::IgnorePacket));
  Upload(path);
  EXPECT_EQ(window.log.back(), "Flash-Error");
  EXPECT_EQ(FirstDifference(firmware, kEnd), std::optional<std::uint32_t>(0x5000));
  EXPECT_TRUE(PacketsWithCommand(device, kSignFirmware).empty());
}

// One random disturbance of an upload: what, where, and its parameters.
Fault RandomFault(std::mt19937& random, std::size_t exchanges, std::uint32_t end) {
  static constexpr FaultKind kKinds[] = {
      FaultKind::NoReply,      FaultKind::ShortReply,  FaultKind::ChangedByte,
      FaultKind::IgnorePacket, FaultKind::StallWrite,  FaultKind::StallRead,
      FaultKind::TimeOutWrite, FaultKind::TimeOutRead, FaultKind::Detach};
  static constexpr std::uint8_t kCommands[] = {kEraseFlash, kWriteFlash, kReadFlash, kSignFirmware};
  auto pick = [&](std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
  };
  const FaultKind kind = kKinds[pick(std::size(kKinds))];
  Fault fault;
  if (pick(2) == 0) {
    fault = Fault::AtExchange(pick(exchanges), kind);
  } else {
    const std::uint8_t command = kCommands[pick(std::size(kCommands))];
    const std::uint32_t chunks = (end + 1 - kApplicationAreaStart) / 16;
    const std::uint32_t step = command == kEraseFlash ? 4 : 1;
    const auto chunk = static_cast<std::uint32_t>(pick(chunks / step)) * step;
    fault = Fault::OnCommand(command,
                             command == kSignFirmware ? std::optional<std::uint32_t>{}
                                                      : kApplicationAreaStart + chunk * 16,
                             kind);
  }
  fault.length = pick(21);
  fault.offset = pick(21);
  fault.mask = static_cast<std::uint8_t>(1 + pick(255));
  fault.once = pick(8) != 0;
  return fault;
}

TEST(UploadPropertyTest, SignatureOnlyForFirmwareTheChipHolds) {
  std::mt19937 random(20261220);
  auto next = [&random] { return static_cast<std::uint32_t>(random()); };
  int signedWithFaults = 0;
  int failed = 0;
  int unconfirmedSignatures = 0;  // verified and signed, but the reply did not come whole
  for (int run = 0; run < 200; ++run) {
    const bool small = run % 2 == 1;
    const std::uint32_t end = small ? 0x5FFF : 0x7FFF;
    WindowSession t(small ? Chip::Pic18F4455 : Chip::Pic18F4550);
    SCOPED_TRACE("run " + std::to_string(run));

    // Old firmware, signed or not, then new firmware that fills a random part of the area.
    t.device.ProgramFlash(kApplicationAreaStart, PatternBytes(end + 1 - 0x0800, next()));
    if (next() % 2 == 0)
      t.device.ProgramFlash(0xFE, Bytes{0x00, 0x00});
    t.DetectAndClearRecording();
    t.window.target = small ? kTargetPic18F4455 : kTargetPic18F4550;
    Firmware firmware;
    const std::uint32_t filled = 0x0800 + next() % (end + 1 - 0x0800);
    firmware.Fill(0x0800, PatternBytes(filled - 0x0800, next()));
    const Bytes bootBefore = t.BootArea();

    const std::size_t exchanges = (end + 1 - 0x0800) / 64 * 9 + 1;
    const std::size_t faultCount = next() % 4;  // a quarter of the runs without a fault
    for (std::size_t i = 0; i < faultCount; ++i) {
      t.device.AddFault(RandomFault(random, exchanges, end));
    }
    t.Upload(t.WriteHexFile("firmware.hex", firmware));

    const bool signatureSent = !PacketsWithCommand(t.device, kSignFirmware).empty();
    const bool chipHoldsImage = !t.FirstDifference(firmware, end).has_value();
    // The signature goes only to a chip that holds the image, and "OK" needs its confirmation:
    // the chip is then signed.
    if (signatureSent) {
      ASSERT_TRUE(chipHoldsImage) << "signed at a difference " << *t.FirstDifference(firmware, end);
    }
    if (t.window.log.back() == "then press the \"RESET\" button") {
      ASSERT_TRUE(signatureSent);
      ASSERT_TRUE(t.device.IsSigned());
      signedWithFaults += faultCount > 0 ? 1 : 0;
    } else {
      ASSERT_EQ(t.window.log.back(), "Flash-Error");
      ++failed;
      unconfirmedSignatures += signatureSent ? 1 : 0;
    }
    if (faultCount == 0) {
      ASSERT_TRUE(signatureSent);
      ASSERT_TRUE(t.device.IsSigned());
    }
    Bytes bootAfter = t.BootArea();
    bootAfter[0xFE] = bootBefore[0xFE];
    bootAfter[0xFF] = bootBefore[0xFF];
    ASSERT_EQ(bootAfter, bootBefore);
    // Nothing but the signature is ever addressed below the area, nor anything above E.
    for (const Bytes& packet : t.device.receivedPackets()) {
      if (packet.size() < 5 || packet[0] == kSignFirmware)
        continue;
      ASSERT_GE(PacketAddress(packet), kApplicationAreaStart);
      ASSERT_LE(PacketAddress(packet) + 15, end);
    }
  }
  // The schedules exercise both outcomes, and faults that do no harm still end in a signature.
  EXPECT_GT(failed, 0);
  EXPECT_GT(signedWithFaults, 0);
  EXPECT_GT(unconfirmedSignatures, 0);
}

}  // namespace
}  // namespace vantro::testing
