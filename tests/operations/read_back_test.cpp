// Read-back in long reads against the emulated device: the same verdict, counts and first
// differing addresses as 16-byte reads, on a device that answers long reads and on each that
// mishandles them, and what it costs in device time.
#include "operations/read_back.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "emulator/emulated_device.h"
#include "emulator/emulated_library.h"
#include "operations/session.h"
#include "tests/support/recording_reporter.h"
#include "transport/command_packets.h"
#include "transport/pipe_transport.h"

namespace vantro {
namespace {

constexpr std::uint32_t kEnd = 0x7FFF;

// Firmware bytes over the whole area, as a pattern that differs from byte to byte.
std::unique_ptr<TPIC> FullImage() {
  auto image = std::make_unique<TPIC>();
  EraseTPIC(*image);
  for (std::uint32_t a = kApplicationAreaStart; a <= kEnd; ++a)
    StoreByte(*image, a, static_cast<std::uint8_t>(a * 7 + (a >> 8)));
  return image;
}

struct Device {
  explicit Device(LongReadReply longReads) {
    device.SetLongReadReply(longReads);
    link.AllowExchanges(true);
  }
  void Program(const TPIC& image) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t a = kApplicationAreaStart; a <= kEnd; ++a)
      bytes.push_back(static_cast<std::uint8_t>(image.Flash[a] & 0xFF));
    device.ProgramFlash(kApplicationAreaStart, bytes);
  }
  DeviceDuration Now() const { return device.clock().Now(); }

  EmulatedDevice device;
  EmulatedLibrary library{device};
  testing::RecordingReporter reporter;
  Session session{library, reporter};
  PipeTransport& link = session.link;
  std::optional<std::uint8_t>& decided = session.readLength;
};

struct Verified {
  VerifyReport report;
  DeviceDuration time{};
  std::uint8_t lengthAtEnd = 0;
};

Verified Compare(Device& device, const TPIC& image, ReadLength wanted) {
  Verified result;
  const DeviceDuration start = device.Now();
  const FlashSpan area{kApplicationAreaStart, kEnd};
  EXPECT_TRUE(CompareFlashRanges(device.link, image, std::span(&area, 1), wanted, device.decided,
                                 result.report, nullptr));
  result.time = device.Now() - start;
  result.lengthAtEnd = SessionReadLength(device.link, wanted, device.decided);
  return result;
}

double Ratio(DeviceDuration a, DeviceDuration b) {
  return std::chrono::duration<double>(a).count() / std::chrono::duration<double>(b).count();
}

// What one probe costs on such a device: the time a session spends deciding, with the drain
// of the IN endpoint that follows an exchange whose reply did not arrive whole (the next
// exchange pays it).
DeviceDuration ProbeCost(LongReadReply reply) {
  Device device(reply);
  const DeviceDuration start = device.Now();
  SessionReadLength(device.link, ReadLength::Longest, device.decided);
  // The next read, less the two frames of a 16-byte read.
  SendReadFlash(device.link, 0x0800);
  return device.Now() - start - (device.device.timing().frame * 2);
}

struct LongReadCase {
  const char* id;  // the test's name
  const char* name;
  LongReadReply reply;
  std::uint8_t sessionLength;  // what the probe decides
};

class LongReadVerify : public ::testing::TestWithParam<LongReadCase> {};

// A chip that holds the image, and one with bytes changed at places that a 59-byte grid and a
// 16-byte grid cut differently (the first byte, across a 16-byte boundary, the last byte).
TEST_P(LongReadVerify, GivesTheVerdictOfSixteenByteReadsAtMostOneProbeLater) {
  const LongReadCase& c = GetParam();
  const auto image = FullImage();
  const DeviceDuration probe = ProbeCost(c.reply);
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "chip differs" : "chip holds the image");
    Device shortReads(LongReadReply::Honoured);
    Device longReads(c.reply);
    for (Device* device : {&shortReads, &longReads}) {
      device->Program(*image);
      if (changed) {
        for (const std::uint32_t a : {0x0800u, 0x0A0Fu, 0x0A10u, 0x0A11u, 0x3001u, 0x7FFFu})
          device->device.ProgramFlash(a, std::vector<std::uint8_t>{0x00});
      }
    }
    const Verified reference = Compare(shortReads, *image, ReadLength::Short);
    const Verified result = Compare(longReads, *image, ReadLength::Longest);
    EXPECT_EQ(result.report.errorCount, reference.report.errorCount);
    EXPECT_EQ(result.report.firstDifferences, reference.report.firstDifferences);
    EXPECT_EQ(longReads.decided, c.sessionLength);
    if (changed) {
      EXPECT_EQ(reference.report.errorCount, 6);
      EXPECT_EQ(reference.report.firstDifferences,
                (std::vector<std::uint32_t>{0x0800, 0x0A0F, 0x0A10, 0x0A11, 0x3001, 0x7FFF}));
    } else {
      EXPECT_EQ(reference.report.errorCount, 0);
    }
    if (c.sessionLength == kShortestRead) {
      EXPECT_LE(result.time, reference.time + probe);
    } else if (!changed) {
      // The checks' 16-byte reads cost at most 0.35 s over the long reads alone.
      const DeviceDuration longReadsAlone =
          PlanReads(kApplicationAreaStart, kEnd, kLongestRead).size() * 2 *
              longReads.device.timing().frame +
          probe;
      EXPECT_LE(result.time, longReadsAlone + std::chrono::milliseconds(350));
      EXPECT_LE(Ratio(result.time, reference.time), 0.35);
    }
    std::cout << "[ figure ] " << c.name << (changed ? ", chip differs" : ", chip holds it")
              << ": verify " << Ratio(result.time, reference.time) << "x of 16-byte reads ("
              << std::chrono::duration<double, std::milli>(result.time).count() << " ms against "
              << std::chrono::duration<double, std::milli>(reference.time).count() << " ms; probe "
              << std::chrono::duration<double, std::milli>(probe).count() << " ms)\n";
  }
}

INSTANTIATE_TEST_SUITE_P(
    ReadBack, LongReadVerify,
    ::testing::Values(LongReadCase{"Answered", "answered", LongReadReply::Honoured, kLongestRead},
                      LongReadCase{"CappedAt16", "capped at 16", LongReadReply::CappedAt16,
                                   kShortestRead},
                      LongReadCase{"CutShort", "cut short", LongReadReply::CutShort, kShortestRead},
                      LongReadCase{"WrongBeyond16", "wrong beyond 16", LongReadReply::WrongBeyond16,
                                   kShortestRead}),
    [](const ::testing::TestParamInfo<LongReadCase>& test) { return std::string(test.param.id); });

// A device that passes the probe and mishandles a long read later (here: one reply cut short,
// one with a changed byte) costs 16-byte reads of that chunk, never a false verdict.
TEST(LongReadVerify, ALongReadThatFailsLaterIsDecidedBySixteenByteReads) {
  const auto image = FullImage();
  for (const FaultKind kind : {FaultKind::ShortReply, FaultKind::ChangedByte}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Device device(LongReadReply::Honoured);
    device.Program(*image);
    Fault fault = Fault::OnCommand(0x01, 0x0800 + 59 * 3, kind);
    fault.length = 30;
    fault.offset = 40;
    device.device.AddFault(fault);
    const Verified result = Compare(device, *image, ReadLength::Longest);
    EXPECT_EQ(result.report.errorCount, 0);
    EXPECT_TRUE(result.report.firstDifferences.empty());
    // The 16-byte reads brought other bytes than the long read: the rest reads 16 at a time.
    EXPECT_EQ(result.lengthAtEnd, kShortestRead);
  }
}

// A genuine difference keeps the long reads: the 16-byte reads bring what the long read did.
TEST(LongReadVerify, AGenuineDifferenceKeepsTheLongReads) {
  const auto image = FullImage();
  Device device(LongReadReply::Honoured);
  device.Program(*image);
  device.device.ProgramFlash(0x1000, std::vector<std::uint8_t>{0x00, 0x00});
  const Verified result = Compare(device, *image, ReadLength::Longest);
  EXPECT_EQ(result.report.errorCount, 2);
  EXPECT_EQ(result.report.firstDifferences, (std::vector<std::uint32_t>{0x1000, 0x1001}));
  EXPECT_EQ(result.lengthAtEnd, kLongestRead);
}

// The read of a range gives the chip's bytes on every device, in long reads where it can.
TEST(LongReadRange, ReadsTheChipsBytesWhateverTheDeviceMakesOfLongReads) {
  const auto image = FullImage();
  for (const LongReadReply reply : {LongReadReply::Honoured, LongReadReply::CappedAt16,
                                    LongReadReply::CutShort, LongReadReply::WrongBeyond16}) {
    SCOPED_TRACE(static_cast<int>(reply));
    Device device(reply);
    device.Program(*image);
    std::vector<std::uint8_t> bytes;
    const RangeRead read = ReadFlashBytes(device.link, 0x0801, 0x1234, ReadLength::Longest,
                                          device.decided, bytes, nullptr);
    EXPECT_FALSE(read.failedAddress);
    ASSERT_EQ(bytes.size(), 0x1234u - 0x0801u + 1);
    for (std::uint32_t a = 0x0801; a <= 0x1234; ++a)
      ASSERT_EQ(bytes[a - 0x0801], image->Flash[a] & 0xFF) << std::hex << a;
  }
}

// A long read cut short in the middle of a range: read again in 16-byte reads, nothing lost.
TEST(LongReadRange, ALongReadCutShortIsReadAgainInSixteenByteReads) {
  const auto image = FullImage();
  Device device(LongReadReply::Honoured);
  device.Program(*image);
  Fault fault = Fault::OnCommand(0x01, 0x0800 + 59 * 2, FaultKind::ShortReply);
  fault.length = 10;
  device.device.AddFault(fault);
  device.decided = kLongestRead;
  std::vector<std::uint8_t> bytes;
  const RangeRead read = ReadFlashBytes(device.link, 0x0800, 0x0FFF, ReadLength::Longest,
                                        device.decided, bytes, nullptr);
  EXPECT_FALSE(read.failedAddress);
  EXPECT_EQ(device.decided, kShortestRead);
  ASSERT_EQ(bytes.size(), 0x800u);
  for (std::uint32_t a = 0x0800; a <= 0x0FFF; ++a)
    ASSERT_EQ(bytes[a - 0x0800], image->Flash[a] & 0xFF) << std::hex << a;
}

}  // namespace
}  // namespace vantro

namespace vantro {
namespace {

// The checks of a whole area's long reads: the first and the last read whole, and spot checks
// whose 16 bytes fall on every position of a reply and on every offset from a 64-byte block
// boundary, so that a fault bound to either is met.
TEST(LongReadPlan, ChecksReachEveryPositionOfAReplyAndEveryOffsetInABlock) {
  const std::vector<PlannedRead> plan = PlanReads(kApplicationAreaStart, kEnd, kLongestRead);
  ASSERT_EQ(plan.size(), 521u);
  EXPECT_EQ(plan.front().check, ReadCheck::Whole);
  EXPECT_EQ(plan.back().check, ReadCheck::Whole);
  std::set<std::uint32_t> replyPositions;
  std::set<std::uint32_t> blockOffsets;
  std::size_t spots = 0;
  std::uint32_t next = kApplicationAreaStart;
  for (const PlannedRead& read : plan) {
    ASSERT_EQ(read.address, next);
    next += read.length;
    if (read.check != ReadCheck::Spot)
      continue;
    ++spots;
    ASSERT_LE(read.spotOffset + kShortestRead, read.length);
    for (std::uint32_t i = 0; i < kShortestRead; ++i) {
      replyPositions.insert(read.spotOffset + i);
      blockOffsets.insert((read.address + read.spotOffset + i) % 64);
    }
  }
  EXPECT_EQ(next, kEnd + 1);
  EXPECT_EQ(spots, 129u);
  EXPECT_EQ(replyPositions.size(), std::size_t{kLongestRead});
  EXPECT_EQ(blockOffsets.size(), 64u);

  // A range too short to gain from long reads is read 16 bytes at a time.
  for (const PlannedRead& read : PlanReads(0x0800, 0x08FE, kLongestRead))
    EXPECT_LE(read.length, kShortestRead);
  EXPECT_GT(PlanReads(0x0800, 0x08FF, kLongestRead).front().length, kShortestRead);
}

}  // namespace
}  // namespace vantro
