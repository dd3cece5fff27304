// Devices whose long reads lie while their 16-byte reads are right: read, verify and upload in
// long reads give what 16-byte reads give, on every model of the table. Each model passes the
// probe at 0x0800 and goes wrong further up, so only the checks of the long reads can see it.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "operations/flash_area.h"
#include "tests/support/run_paths.h"

namespace vantro::testing {
namespace {

struct LongReadModel {
  const char* name;
  LongReadReply reply;
  std::uint32_t from;
  std::uint32_t to = 0xFFFFFF;
  bool erasesIgnored = false;  // EraseFlash from `from` on acknowledged but not done
  int uploadStatus = 0;        // what 16-byte reads make of the upload of the sample
};

const LongReadModel kModels[] = {
    {"wrong from 0x1000", LongReadReply::WrongFrom, 0x1000},
    {"wrong from 0x7FE8, inside the last long read", LongReadReply::WrongFrom, 0x7FE8},
    {"wrong in 0x3000-0x33FF only", LongReadReply::WrongFrom, 0x3000, 0x33FF},
    {"wrong beyond byte 16 from 0x1000", LongReadReply::WrongBeyond16, 0x1000},
    {"wrong beyond byte 32 from 0x1000", LongReadReply::WrongBeyond32, 0x1000},
    {"wrong beyond a 64-byte block boundary from 0x1000", LongReadReply::WrongAcrossBlock, 0x1000},
    {"aliased to 0x4000 lower from 0x4000", LongReadReply::Aliased, 0x4000},
    {"stale from 0x1000", LongReadReply::Stale, 0x1000},
    {"looking erased from 0x1000, erases not done there", LongReadReply::LooksErased, 0x1000,
     0xFFFFFF, true, 1},
    {"looking erased in 0x4000-0x43FF only", LongReadReply::LooksErased, 0x4000, 0x43FF},
    {"echoing another address from 0x2000", LongReadReply::EchoesAnother, 0x2000},
};

// Old firmware in every byte of the application area, none of it 0xFF, no two blocks alike.
void Model(EmulatedDevice& device, const LongReadModel& model) {
  device.ProgramFlash(0x0800, PatternBytes(0x7800, 23));
  device.SetLongReadReply(model.reply, model.from, model.to);
  if (model.erasesIgnored)
    device.IgnoreErasesFrom(model.from);
}

// What the application area reads as in 59-byte reads alone, straight from the device model.
std::vector<std::uint8_t> LongReadsAlone(const LongReadModel& model) {
  EmulatedDevice device;
  Model(device, model);
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t address = 0x0800; address <= 0x7FFF;) {
    const auto n = static_cast<std::uint8_t>(std::min<std::uint32_t>(59, 0x8000 - address));
    const std::vector<std::uint8_t> packet{kReadFlash, n, static_cast<std::uint8_t>(address),
                                           static_cast<std::uint8_t>(address >> 8),
                                           static_cast<std::uint8_t>(address >> 16)};
    device.ReceivePacket(packet);
    const std::optional<std::vector<std::uint8_t>> reply = device.TakeReply();
    EXPECT_TRUE(reply && reply->size() > 5);
    if (reply)
      bytes.insert(bytes.end(), reply->begin() + 5, reply->end());
    address += n;
  }
  bytes.resize(0x7800, 0x00);
  return bytes;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CliLongReadsTest : public CliBusTest {
 protected:
  void CheckModel(const LongReadModel& model);
};

// Each model on two identical boards: one read in long reads (the default), one with
// --read-size 16, which is the reference.
TEST_F(CliLongReadsTest, EveryModelGivesWhatSixteenByteReadsGive) {
  for (const LongReadModel& model : kModels) {
    SCOPED_TRACE(model.name);
    CheckModel(model);
  }
}

void CliLongReadsTest::CheckModel(const LongReadModel& model) {
  EmulatedDevice& longReads = AddDevice();
  const std::string longPlace = "emu-" + std::to_string(devices.size());
  EmulatedDevice& shortReads = AddDevice();
  const std::string shortPlace = "emu-" + std::to_string(devices.size());
  Model(longReads, model);
  Model(shortReads, model);
  const std::vector<std::uint8_t> truth(longReads.flash().begin() + 0x0800,
                                        longReads.flash().end());
  const std::vector<std::uint8_t> lie = LongReadsAlone(model);
  const std::string truthText = FlashBytesAsHex(0x0800, truth);

  // read: the file of 16-byte reads, which is the chip's flash.
  const std::string longFile = PathOf(std::string("long-") + std::to_string(devices.size()));
  const std::string shortFile = PathOf(std::string("short-") + std::to_string(devices.size()));
  longReads.ClearRecording();
  ASSERT_EQ(Run({"--device", longPlace, "read", longFile + ".hex"}).status, 0);
  ASSERT_EQ(Run({"--device", shortPlace, "read", shortFile + ".hex", "--read-size", "16"}).status,
            0);
  EXPECT_EQ(Contents(shortFile + ".hex"), truthText);
  EXPECT_EQ(Contents(longFile + ".hex"), Contents(shortFile + ".hex"));
  // The long reads ended, and the whole area was read again in 16-byte reads.
  const std::vector<Bytes> reads = PacketsWithCommand(longReads, kReadFlash);
  ASSERT_GE(reads.size(), 1920u);
  for (std::size_t i = 0; i < 1920; ++i) {
    const Bytes& packet = reads[reads.size() - 1920 + i];
    const std::uint32_t address = 0x0800 + 16 * static_cast<std::uint32_t>(i);
    ASSERT_EQ(packet[1], 16) << i;
    ASSERT_EQ(packet[2] | packet[3] << 8 | packet[4] << 16, address) << i;
  }

  // verify: of a file that holds what the long reads alone show, and of the chip's own bytes.
  const std::string lieFile = WriteFile(
      std::string("lie-") + std::to_string(devices.size()) + ".hex", FlashBytesAsHex(0x0800, lie));
  for (const std::string& file : {lieFile, shortFile + ".hex"}) {
    const CliResult reference = Run({"--device", shortPlace, "verify", file, "--read-size", "16"});
    const CliResult result = Run({"--device", longPlace, "verify", file});
    EXPECT_EQ(result.status, reference.status);
    EXPECT_EQ(result.OutLines(), reference.OutLines());
    EXPECT_EQ(reference.status, file == lieFile && lie != truth ? 1 : 0);
  }

  // upload of the sample: the same verdict, signed only where 16-byte reads find no
  // difference.
  const CliResult reference =
      Run({"--device", shortPlace, "upload", VANTRO_SAMPLE_HEX, "--read-size", "16"});
  const CliResult result = Run({"--device", longPlace, "upload", VANTRO_SAMPLE_HEX});
  EXPECT_EQ(reference.status, model.uploadStatus);
  EXPECT_EQ(result.status, reference.status);
  EXPECT_EQ(result.OutLines(), reference.OutLines());
  EXPECT_EQ(longReads.IsSigned(), model.uploadStatus == 0);
  EXPECT_EQ(shortReads.IsSigned(), model.uploadStatus == 0);
  EXPECT_TRUE(std::equal(longReads.flash().begin(), longReads.flash().end(),
                         shortReads.flash().begin(), shortReads.flash().end()));
}

// Every model lies: the long reads alone read other bytes than the chip holds (but the one that
// echoes another address, whose bytes are right), and the probe at 0x0800 cannot see it.
TEST_F(CliLongReadsTest, EveryModelLiesWhereOnlyTheChecksSeeIt) {
  for (const LongReadModel& model : kModels) {
    SCOPED_TRACE(model.name);
    EmulatedDevice device;
    Model(device, model);
    const std::vector<std::uint8_t> truth(device.flash().begin() + 0x0800, device.flash().end());
    const std::vector<std::uint8_t> lie = LongReadsAlone(model);
    EXPECT_EQ(lie == truth, model.reply == LongReadReply::EchoesAnother);
    EXPECT_TRUE(std::equal(truth.begin(), truth.begin() + 59, lie.begin()));
  }
}

}  // namespace
}  // namespace vantro::testing
