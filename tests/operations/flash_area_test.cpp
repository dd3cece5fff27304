// The operations that only the terminal program uses, against the emulated device: the upload
// that leaves out the writes of blank blocks, a stop request at a safe point, the chip check,
// reading a range back and erasing the area.
#include "operations/flash_area.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/operations/operations_fixture.h"
#include "tests/support/upload_log.h"
#include "transport/command_packets.h"

namespace vantro::testing {
namespace {

// The first byte of a packet is its command, so these values select the packets that the tests
// count.
constexpr std::uint8_t kReadFlash = 0x01;
constexpr std::uint8_t kWriteFlash = 0x02;
constexpr std::uint8_t kEraseFlash = 0x03;
constexpr std::uint8_t kSignFirmware = 0x05;

// A small program: two blocks with data at 0x0800 and one byte at 0x2345, the rest 0xFF,
// and one block filled with 0xFF on purpose.
Firmware SmallProgram() {
  Firmware firmware;
  // 0x50 bytes run to 0x084F: they fill the block at 0x0800 and reach 16 bytes into the one at
  // 0x0840.
  firmware.Fill(0x0800, PatternBytes(0x50, 7));
  firmware.Set(0x2345, 0x42);
  // Bytes of 0xFF equal erased flash, so the sparse upload must write nothing here although the
  // firmware sets them: it writes 3 blocks, not 4.
  firmware.Fill(0x3000, Bytes(64, 0xFF));
  return firmware;
}

class SparseUploadTest : public DeviceSessionTest {
 protected:
  // Call this first in a test. Detection comes last and its packets are cleared, so the counts
  // taken afterwards cover the upload alone.
  void LoadSmallProgram() {
    // Old firmware all over the area, which the erase must clear where the image is blank.
    device.ProgramFlash(0x0800, PatternBytes(0x7800, 9));
    session.hexFile.HexFileName = WriteHexFile("small.hex", firmware);
    LoadFile(session.hexFile, session.PicImage, reporter);
    // A failed ASSERT returns from this helper only, so the test body would still go on, without
    // the detection.
    ASSERT_TRUE(session.hexFile.FileLoaded);
    DetectAndClearRecording();
  }
  // Kept as a member so that a test can compare the device with the same firmware that went into
  // the file.
  Firmware firmware = SmallProgram();
};

TEST_F(SparseUploadTest, ErasesEveryBlockWritesOnlyBlocksWithDataAndVerifiesTheWholeArea) {
  LoadSmallProgram();
  // The false turns off writing blank blocks; erasing and verifying still cover the whole area.
  const FlashResult result = FlashLoadedImage(session, kTargetPic18F4550, FlashOptions{false});

  EXPECT_TRUE(result.signedFirmware);
  EXPECT_EQ(result.verify.errorCount, 0);
  EXPECT_EQ(result.blocksWritten, 3u);  // 0x0800, 0x0840 (0x50 bytes) and 0x2340
  // The area 0x0800 to 0x7FFF has 0x7800 bytes, which is 480 blocks of 64.
  EXPECT_EQ(PacketsWithCommand(device, kEraseFlash).size(), 480u);
  const auto writes = PacketsWithCommand(device, kWriteFlash);
  // Each block takes four writes of 16 bytes, so 3 blocks make 12. The ASSERT guards the indexing
  // below.
  ASSERT_EQ(writes.size(), 12u);
  EXPECT_EQ(PacketAddress(writes[0]), 0x0800u);
  EXPECT_EQ(PacketAddress(writes[7]), 0x0870u);  // the last write of block 0x0840
  // The single byte at 0x2345 brings in its whole block, which starts at 0x2345 rounded down to a
  // multiple of 64.
  EXPECT_EQ(PacketAddress(writes[8]), 0x2340u);
  // Verifying reads blank blocks too: 0x7800 bytes in chunks of 16 are 1920 reads. That is how old
  // firmware left behind by a missed erase would show.
  EXPECT_EQ(PacketsWithCommand(device, kReadFlash).size(), 1920u);
  EXPECT_EQ(FirstDifference(firmware, 0x7FFF), std::nullopt);
  EXPECT_TRUE(device.IsSigned());
  // The same log lines as the window's upload.
  const Lines tail(reporter.log.end() - static_cast<std::ptrdiff_t>(kUploadTail.size()),
                   reporter.log.end());
  EXPECT_EQ(tail, kUploadTail);
}

TEST_F(SparseUploadTest, WritingEveryBlockIsTheWindowsUpload) {
  LoadSmallProgram();
  // With the default options blank blocks are written as well, so 480 blocks of four writes give
  // 1920.
  const FlashResult result = FlashLoadedImage(session, kTargetPic18F4550);
  EXPECT_TRUE(result.signedFirmware);
  EXPECT_EQ(result.blocksWritten, 480u);
  EXPECT_EQ(PacketsWithCommand(device, kWriteFlash).size(), 1920u);
}

TEST_F(SparseUploadTest, ADifferenceIsCountedWithItsAddressesAndNotSigned) {
  LoadSmallProgram();
  // One bit of 0x2345 comes back flipped.
  Fault changed = Fault::OnCommand(kReadFlash, 0x2340, FaultKind::ChangedByte);
  // The read at 0x2340 returns 16 data bytes, and the sixth of them, at offset 5, belongs to
  // 0x2345.
  changed.offset = reply::kData + 5;
  device.AddFault(changed);
  const FlashResult result = FlashLoadedImage(session, kTargetPic18F4550, FlashOptions{false});
  EXPECT_FALSE(result.signedFirmware);
  EXPECT_EQ(result.verify.errorCount, 1);
  EXPECT_EQ(result.verify.firstDifferences, std::vector<std::uint32_t>{0x2345});
  EXPECT_EQ(reporter.log.back(), "Flash-Error");
  EXPECT_TRUE(PacketsWithCommand(device, kSignFirmware).empty());
}

// One moment to stop at, with the total number of packets of each command that the device must
// have received by then.
struct StopCase {
  const char* name;
  int stopAt;  // progress report after which the stop is asked for
  std::size_t erases;
  std::size_t writes;
  std::size_t reads;
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class StopRequestTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopRequestTest, EndsAtASafePointAndNeverSigns) {
  const StopCase& c = GetParam();
  EmulatedDevice device;
  EmulatedLibrary library(device);
  RecordingReporter reporter;
  // The transfer asks once before each block and each read, each of which reports its
  // progress: the stop comes with the question after the given report.
  reporter.stopAt = c.stopAt + 1;
  Session session(library, reporter);
  // This test runs no detection first, so it allows the exchanges on the link itself.
  session.link.AllowExchanges(true);
  EraseTPIC(session.PicImage);
  // Masking with 0x7F keeps every byte below 0x80, so no block is blank. The sparse upload then
  // writes all of them, and the expected counts are plain multiples of the blocks done.
  for (std::uint32_t a = 0x0800; a < 0x8000; ++a)
    session.PicImage.Flash[a] = a & 0x7F;

  const FlashResult result = FlashLoadedImage(session, kTargetPic18F4550, FlashOptions{false});
  EXPECT_TRUE(result.interrupted);
  EXPECT_FALSE(result.signedFirmware);
  EXPECT_FALSE(device.IsSigned());
  EXPECT_EQ(PacketsWithCommand(device, kEraseFlash).size(), c.erases);
  // The block under way got all four writes.
  EXPECT_EQ(PacketsWithCommand(device, kWriteFlash).size(), c.writes);
  EXPECT_EQ(PacketsWithCommand(device, kReadFlash).size(), c.reads);
  EXPECT_TRUE(PacketsWithCommand(device, kSignFirmware).empty());
  // The transfer's display has ended, with the stop.
  ASSERT_EQ(reporter.ends.size(), 1u);
  ASSERT_TRUE(reporter.ends[0].failure);
  EXPECT_TRUE(reporter.ends[0].failure->stopped);
  EXPECT_FALSE(reporter.ends[0].failure->WentToItsEnd());
}

// Ten blocks done mean 10 erases and 40 writes, with no read yet. In the second case the 480
// blocks report first, so report 580 is the 100th read, after all 1920 writes.
INSTANTIATE_TEST_SUITE_P(Upload, StopRequestTest,
                         ::testing::Values(StopCase{"WhileWriting", 10, 10, 40, 0},
                                           StopCase{"WhileVerifying", 480 + 100, 480, 1920, 100}),
                         [](const ::testing::TestParamInfo<StopCase>& p) { return p.param.name; });

struct ChipCase {
  const char* name;
  std::uint8_t devid1;
  std::uint8_t devid2;
  ChipCheck::Outcome outcome;
  Chip model;
  int target;
};

void PrintTo(const ChipCase& c, std::ostream* os) {
  *os << c.name;
}

// DeviceSessionTest is already a gtest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class ChipCheckTest : public DeviceSessionTest, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(ChipCheckTest, NamesTheChipWithoutItsRevision) {
  const ChipCase& c = GetParam();
  device.SetDeviceId(c.devid1, c.devid2);
  DetectAndClearRecording();
  const ChipCheck check = CheckChip(session);
  EXPECT_EQ(check.outcome, c.outcome);
  EXPECT_EQ(check.devid1, c.devid1);
  EXPECT_EQ(check.devid2, c.devid2);
  // The model means something only for an identified chip. The unrecognised rows carry a filler
  // model and target 0, which are not compared.
  if (c.outcome == ChipCheck::Outcome::Identified) {
    EXPECT_EQ(check.model, c.model);
    EXPECT_EQ(TargetOfChip(check.model), c.target);
  }
  ASSERT_EQ(device.receivedPackets().size(), 1u);
  // A read command for 2 bytes, then the address with its low byte first: FE FF 3F is 0x3FFFFE,
  // where the chip keeps its device ID.
  EXPECT_EQ(device.receivedPackets()[0], (Bytes{0x01, 0x02, 0xFE, 0xFF, 0x3F}));
}

// The low five bits of devid1 are the revision and the upper three tell the parts apart: 0x00 and
// 0x1F both give 0, 0x27 gives 1, 0x45 gives 2, 0x7F gives 3, and 0x87 gives 4, which is no known
// part. Devid2 must be 0x12 as well. The 2550 shares the target of the 4550, and the 2455 that of
// the 4455.
INSTANTIATE_TEST_SUITE_P(
    DeviceIds, ChipCheckTest,
    ::testing::Values(ChipCase{"Pic18F4550", 0x00, 0x12, ChipCheck::Outcome::Identified,
                               Chip::Pic18F4550, kTargetPic18F4550},
                      ChipCase{"Pic18F4550Revision31", 0x1F, 0x12, ChipCheck::Outcome::Identified,
                               Chip::Pic18F4550, kTargetPic18F4550},
                      ChipCase{"Pic18F4455", 0x27, 0x12, ChipCheck::Outcome::Identified,
                               Chip::Pic18F4455, kTargetPic18F4455},
                      ChipCase{"Pic18F2550", 0x45, 0x12, ChipCheck::Outcome::Identified,
                               Chip::Pic18F2550, kTargetPic18F4550},
                      ChipCase{"Pic18F2455", 0x7F, 0x12, ChipCheck::Outcome::Identified,
                               Chip::Pic18F2455, kTargetPic18F4455},
                      ChipCase{"OtherPartNumber", 0x87, 0x12, ChipCheck::Outcome::Unrecognised,
                               Chip::Pic18F4550, 0},
                      ChipCase{"OtherFamily", 0x07, 0x13, ChipCheck::Outcome::Unrecognised,
                               Chip::Pic18F4550, 0}),
    [](const ::testing::TestParamInfo<ChipCase>& p) { return p.param.name; });

TEST_F(DeviceSessionTest, ChipCheckCountsOnlyACompleteReplyDeclaringTwoBytes) {
  DetectAndClearRecording();
  ASSERT_EQ(CheckChip(session).outcome, ChipCheck::Outcome::Identified);
  // Each check makes one exchange, so the faults are numbered 1, 2 and 3 to follow the good check
  // above. Another check in between would move them to the wrong pass.
  for (const Fault& fault : {Fault::AtExchange(1, FaultKind::NoReply),
                             [] {
                               Fault shortReply = Fault::AtExchange(2, FaultKind::ShortReply);
                               shortReply.length = 6;
                               return shortReply;
                             }(),
                             [] {
                               Fault count = Fault::AtExchange(3, FaultKind::ChangedByte);
                               count.offset = 1;
                               // The mask flips bits of the count byte: 0x02 with 0x03 flipped is
                               // 0x01. The reply has its full length, and only the declared count
                               // rules it out.
                               count.mask = 0x03;  // declares 1 byte
                               return count;
                             }()}) {
    device.AddFault(fault);
    const ChipCheck check = CheckChip(session);
    EXPECT_EQ(check.outcome, ChipCheck::Outcome::NoAnswer) << static_cast<int>(fault.kind);
  }
}

TEST_F(DeviceSessionTest, ReadsARangeOfFlashInChunksOfSixteenAndFewerAtTheEnd) {
  device.ProgramFlash(0x0800, PatternBytes(0x100, 3));
  DetectAndClearRecording();
  Bytes bytes;
  // Both ends belong to the range, so 0x07F8 to 0x0812 is 27 bytes, read as 16 and 11. The start
  // lies below 0x0800: reading is not confined to the application area.
  const AreaResult result = ReadFlashRange(session, 0x07F8, 0x0812, bytes);
  EXPECT_TRUE(result.complete);
  const auto flash = device.flash();
  EXPECT_EQ(bytes, Bytes(flash.begin() + 0x07F8, flash.begin() + 0x0813));
  const auto& packets = device.receivedPackets();
  ASSERT_EQ(packets.size(), 2u);
  // Command, count, then the address with its low byte first: F8 07 00 is 0x0007F8.
  EXPECT_EQ(packets[0], (Bytes{0x01, 0x10, 0xF8, 0x07, 0x00}));
  EXPECT_EQ(packets[1], (Bytes{0x01, 0x0B, 0x08, 0x08, 0x00}));  // 0x0808..0x0812: 11 bytes
  // Reported in phase Read: its start, the two reads (the bytes done of 27), then the end.
  ASSERT_EQ(reporter.progress.size(), 3u);
  EXPECT_EQ(reporter.progress[0].phase, Phase::Read);
  // A report comes before its read is counted, so the last one shows only the first chunk: 16 of
  // 27 bytes, 59 percent rounded down.
  EXPECT_EQ(reporter.progress[2].bytesDone, 16u);
  EXPECT_EQ(reporter.progress[2].bytesTotal, 27u);
  EXPECT_EQ(reporter.progress[2].percent, 59);
  ASSERT_EQ(reporter.ends.size(), 1u);
  EXPECT_FALSE(reporter.ends[0].failure);
}

TEST_F(DeviceSessionTest, ReadStopsAtTheFirstChunkWithoutAWholeReply) {
  DetectAndClearRecording();
  Fault shortReply = Fault::OnCommand(kReadFlash, 0x0900, FaultKind::ShortReply);
  shortReply.length = 20;
  device.AddFault(shortReply);
  Bytes bytes;
  const AreaResult result = ReadFlashRange(session, 0x0800, 0x7FFF, bytes);
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(result.failedAddress, 0x0900u);
  // From 0x0800 to 0x0900 there are 16 whole chunks; the 17th read is the one that fails, and none
  // follows it.
  EXPECT_EQ(PacketsWithCommand(device, kReadFlash).size(), 17u);
  // The transfer ends as failed, at the read without its reply.
  ASSERT_EQ(reporter.ends.size(), 1u);
  ASSERT_TRUE(reporter.ends[0].failure);
  EXPECT_EQ(reporter.ends[0].failure->failedAddress, 0x0900u);
  EXPECT_FALSE(reporter.ends[0].failure->stopped);
}

TEST_F(DeviceSessionTest, ErasesTheApplicationAreaOfTheTargetAndNothingElse) {
  // The pattern fills flash up to 0x7FFF, beyond the target's last address, so that an erase
  // running too far would show at 0x6000.
  device.ProgramFlash(0x0800, PatternBytes(0x7800, 5));
  const Bytes boot = BootArea();
  DetectAndClearRecording();
  const AreaResult result = EraseApplicationArea(session, 0x5FFF);
  EXPECT_TRUE(result.complete);
  // 0x0800 to 0x5FFF is 0x5800 bytes, or 352 blocks of 64.
  EXPECT_EQ(PacketsWithCommand(device, kEraseFlash).size(), 352u);
  for (std::uint32_t a = 0x0800; a <= 0x5FFF; ++a)
    ASSERT_EQ(device.FlashByte(a), 0xFF) << a;
  EXPECT_NE(device.FlashByte(0x6000), 0xFF);
  EXPECT_EQ(BootArea(), boot);

  device.AddFault(Fault::OnCommand(kEraseFlash, 0x1000, FaultKind::NoReply));
  // Drops the packets of the complete erase above, so that the count below covers the failing one
  // alone.
  device.ClearRecording();
  const AreaResult failed = EraseApplicationArea(session, 0x5FFF);
  EXPECT_EQ(failed.failedAddress, 0x1000u);
  // The 32 blocks before 0x1000 succeed and the 33rd packet gets no reply, so the erase neither
  // repeats it nor goes on to the next block.
  EXPECT_EQ(device.receivedPackets().size(), (0x1000u - 0x0800u) / 64 + 1);
}

}  // namespace
}  // namespace vantro::testing
