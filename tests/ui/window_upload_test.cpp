// Whole uploads against the emulated device: the exact packet sequence for both targets, what
// reaches the chip, the progress and colours of the gauge, the log, and the dialog's cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "core/runtime_failure.h"
#include "tests/support/upload_log.h"
#include "tests/support/window_session.h"
#include "transport/command_packets.h"

namespace vantro::testing {
namespace {

Lines LastLines(const Lines& log, std::size_t count) {
  if (log.size() < count)
    return log;
  return Lines(log.end() - static_cast<std::ptrdiff_t>(count), log.end());
}

// Firmware that fills parts of the area up to its end E, with gaps, a partly filled chunk and
// bytes below 0x0800; above a small chip's end only 0xFF, which erased flash holds: what an
// upload must and must not send.
Firmware SampleFirmware(std::uint32_t end) {
  Firmware firmware;
  firmware.Fill(0x0000, PatternBytes(0x40, 1));  // a reset vector over the bootloader
  firmware.Fill(0x07F0, PatternBytes(0x10, 2));
  firmware.Fill(0x0800, PatternBytes(0x1234, 3));
  firmware.Fill(0x3003, PatternBytes(5, 4));     // chunk 0x3000 only partly filled
  firmware.Fill(0x5FE0, PatternBytes(0x20, 5));  // the small chip's last bytes
  if (end == 0x7FFF) {
    firmware.Fill(0x6000, PatternBytes(0x20, 6));
    firmware.Fill(0x7FF8, PatternBytes(8, 7));  // the last bytes of the large chip
  } else {
    firmware.Fill(0x6000, Bytes(0x40, 0xFF));  // padding beyond the end fits
  }
  return firmware;
}

// The whole percentage of E that an address has reached, rounded half up in integers.
int Percent(std::uint32_t address, std::uint32_t end) {
  return static_cast<int>((std::uint64_t{address} * 200 + end) / (std::uint64_t{end} * 2));
}

struct TargetCase {
  const char* name;
  Chip chip;
  int target;
  std::uint32_t end;
  std::size_t erases;
  std::size_t writes;
  int firstPercent;
};

void PrintTo(const TargetCase& c, std::ostream* os) {
  *os << c.name;
}

class UploadTargetTest : public WindowSessionTest,
                         public ::testing::WithParamInterface<TargetCase> {
 protected:
  UploadTargetTest() : WindowSessionTest(GetParam().chip) {}

  void SetUp() override {
    DetectAndClearRecording();
    window.target = GetParam().target;
    bootBefore = BootArea();
    path = WriteHexFile("firmware.hex", firmware);
    window.log.clear();
  }

  Firmware firmware = SampleFirmware(GetParam().end);
  std::string path;
  Bytes bootBefore;
};

TEST_P(UploadTargetTest, SendsEraseAndFourWritesPerBlockThenRisingReadsThenOneSign) {
  const TargetCase& c = GetParam();
  Upload(path);

  const auto& packets = device.receivedPackets();
  ASSERT_EQ(packets.size(), c.erases + 2 * c.writes + 1);
  std::size_t next = 0;
  for (std::uint32_t block = kApplicationAreaStart; block < c.end; block += 64) {
    const Bytes& erase = packets[next++];
    ASSERT_EQ(erase, (Bytes{0x03, 0x01, static_cast<std::uint8_t>(block & 0xFF),
                            static_cast<std::uint8_t>(block >> 8), 0x00}))
        << std::hex << block;
    for (std::uint32_t address = block; address < block + 64; address += 16) {
      const Bytes& write = packets[next++];
      ASSERT_EQ(write.size(), 21u);
      ASSERT_EQ(Bytes(write.begin(), write.begin() + 5),
                (Bytes{0x02, 0x10, static_cast<std::uint8_t>(address & 0xFF),
                       static_cast<std::uint8_t>(address >> 8), 0x00}));
      for (std::uint32_t i = 0; i < 16; ++i) {
        // Unfilled cells go out as 0xFF.
        ASSERT_EQ(write[5 + i], firmware.Expected(address + i)) << std::hex << address + i;
      }
    }
  }
  EXPECT_EQ(PacketAddress(packets[0]), 0x0800u);
  EXPECT_EQ(PacketAddress(packets[next - 1]), c.end - 15);  // the last write
  for (std::uint32_t address = kApplicationAreaStart; address < c.end; address += 16) {
    ASSERT_EQ(packets[next++], (Bytes{0x01, 0x10, static_cast<std::uint8_t>(address & 0xFF),
                                      static_cast<std::uint8_t>(address >> 8), 0x00}))
        << std::hex << address;
  }
  EXPECT_EQ(packets[next], (Bytes{0x05, 0x02, 0xFE, 0x00, 0x00, 0x00, 0x00}));

  // The chip holds the image in the area; below it only the signature changed.
  EXPECT_EQ(FirstDifference(firmware, c.end), std::nullopt);
  Bytes signedBoot = bootBefore;
  signedBoot[0xFE] = 0x00;
  signedBoot[0xFF] = 0x00;
  EXPECT_EQ(BootArea(), signedBoot);
  EXPECT_TRUE(device.IsSigned());
}

TEST_P(UploadTargetTest, LogsEachStepAndTheResult) {
  Upload(path);
  ASSERT_GE(window.log.size(), 2 + kUploadTail.size());
  EXPECT_EQ(window.log[0], "");
  EXPECT_EQ(window.log[1], "HEX-file-name : firmware.hex");
  EXPECT_EQ(LastLines(window.log, kUploadTail.size()), kUploadTail);
  // Bytes outside the area give no warning.
  EXPECT_TRUE(std::none_of(window.log.begin(), window.log.end(),
                           [](const std::string& line) { return line.starts_with("## "); }));
  EXPECT_EQ(window.status[kFileNamePanel], "firmware.hex");
  ASSERT_EQ(window.dialogs.size(), 1u);
  EXPECT_EQ(window.dialogs[0].filter, "*.hex");
  EXPECT_EQ(window.dialogs[0].title, "load HEX-File");
  EXPECT_EQ(window.dialogs[0].fileName, "*.hex");
  EXPECT_EQ(session.hexFile.HexFileName, path);
  EXPECT_TRUE(window.notices.empty());
  // Neither the flags nor the controls that detection chose change.
  EXPECT_TRUE(session.detection.bootloaderFound);
  EXPECT_TRUE(window.bootGroupBoxVisible);
}

TEST_P(UploadTargetTest, GaugeShowsProgressOfEOncePerBlockThenPerRead) {
  const TargetCase& c = GetParam();
  Upload(path);

  std::vector<int> expectedSet{0};
  std::vector<GaugePaint> expectedPaints;
  for (std::uint32_t address = kApplicationAreaStart; address < c.end; address += 64) {
    expectedSet.push_back(Percent(address, c.end));
    expectedPaints.push_back({Percent(address, c.end), GaugeColour::Blue, true});
  }
  expectedSet.push_back(0);
  for (std::uint32_t address = kApplicationAreaStart; address < c.end; address += 16) {
    expectedSet.push_back(Percent(address, c.end));
    expectedPaints.push_back({Percent(address, c.end), GaugeColour::Green, true});
  }
  EXPECT_EQ(window.progressSet, expectedSet);
  ASSERT_EQ(window.paints.size(), expectedPaints.size());
  for (std::size_t i = 0; i < expectedPaints.size(); ++i) {
    ASSERT_EQ(window.paints[i].progress, expectedPaints[i].progress) << i;
    ASSERT_EQ(window.paints[i].colour, expectedPaints[i].colour) << i;
    ASSERT_TRUE(window.paints[i].visible) << i;
  }
  EXPECT_EQ(window.paints.front().progress, c.firstPercent);
  EXPECT_EQ(window.paints[c.erases - 1].progress, 100);
  EXPECT_EQ(window.paints[c.erases].progress, c.firstPercent);
  EXPECT_EQ(window.paints.back().progress, 100);
  EXPECT_EQ(window.coloursSet, (std::vector<GaugeColour>{GaugeColour::Blue, GaugeColour::Green}));
  EXPECT_FALSE(window.gaugeVisible);
}

INSTANTIATE_TEST_SUITE_P(Targets, UploadTargetTest,
                         ::testing::Values(TargetCase{"Pic18F4550", Chip::Pic18F4550,
                                                      kTargetPic18F4550, 0x7FFF, 480, 1920, 6},
                                           TargetCase{"Pic18F4455", Chip::Pic18F4455,
                                                      kTargetPic18F4455, 0x5FFF, 352, 1408, 8}),
                         [](const auto& test) { return std::string(test.param.name); });

class UploadTest : public WindowSessionTest {
 protected:
  void SetUp() override {
    DetectAndClearRecording();
    window.log.clear();
    window.events.clear();
  }
};

TEST_F(UploadTest, CancelBeforeAnyFileSendsNothing) {
  Upload(std::nullopt);
  EXPECT_EQ(window.log, (Lines{"", "HEX-file-name : "}));
  EXPECT_EQ(window.events, (Lines{"log:", "dialog", "status0:", "log:HEX-file-name : "}));
  EXPECT_EQ(window.status[kFileNamePanel], "");
  EXPECT_TRUE(device.receivedPackets().empty());
  EXPECT_TRUE(window.paints.empty());
  EXPECT_TRUE(window.progressSet.empty());
  EXPECT_FALSE(window.gaugeVisible);
}

TEST_F(UploadTest, CancelAfterAnUploadReadsTheSameFileAgainFromDisk) {
  Firmware first;
  first.Fill(0x0800, PatternBytes(0x800, 7));
  const std::string path = WriteHexFile("app.hex", first);
  Upload(path);
  ASSERT_EQ(window.log.back(), kUploadTail.back());

  // The file changes on disk; the next run is cancelled and uploads the new contents.
  Firmware second;
  second.Fill(0x1000, PatternBytes(0x2000, 8));
  WriteHexFile("app.hex", second);
  window.log.clear();
  device.ClearRecording();
  Upload(std::nullopt);

  EXPECT_EQ(session.hexFile.HexFileName, path);
  EXPECT_EQ(window.status[kFileNamePanel], "app.hex");
  EXPECT_EQ(window.log[1], "HEX-file-name : app.hex");
  EXPECT_EQ(LastLines(window.log, kUploadTail.size()), kUploadTail);
  EXPECT_EQ(FirstDifference(second, 0x7FFF), std::nullopt);
  EXPECT_EQ(device.receivedPackets().size(), 480u + 1920u + 1920u + 1u);
  EXPECT_TRUE(device.IsSigned());
}

TEST_F(UploadTest, FileThatCannotBeOpenedSendsNothing) {
  Upload((directory / "missing.hex").string());
  EXPECT_FALSE(session.hexFile.FileLoaded);
  EXPECT_EQ(window.log[1], "HEX-file-name : missing.hex");
  EXPECT_TRUE(device.receivedPackets().empty());
  EXPECT_TRUE(window.paints.empty());
  EXPECT_TRUE(std::find(window.log.begin(), window.log.end(), "hex-File selected") ==
              window.log.end());
}

TEST_F(UploadTest, RuntimeFailureOfTheLoadEndsTheRunBeforeTheGauge) {
  const std::string path = WriteTextFile("broken.hex", ":10080000ZZ\r\n");
  window.dialogAnswers.push_back(path);
  EXPECT_THROW(handlers.UploadFirmware(), RangeCheckFailure);
  EXPECT_TRUE(device.receivedPackets().empty());
  EXPECT_TRUE(window.paints.empty());
  EXPECT_FALSE(window.gaugeVisible);
}

// A chip whose flash ends at 0x5FFF, uploaded as if it were the large one: the reads above its
// end give 0x00, which differs from the erased 0xFF that the image holds there.
class WrongTargetTest : public WindowSessionTest {
 protected:
  WrongTargetTest() : WindowSessionTest(Chip::Pic18F4455) {}
};

TEST_F(WrongTargetTest, LargeTargetOnTheSmallChipIsAFlashError) {
  DetectAndClearRecording();
  window.target = kTargetPic18F4550;
  Firmware firmware;
  firmware.Fill(0x0800, PatternBytes(0x100, 9));
  Upload(WriteHexFile("firmware.hex", firmware));
  EXPECT_EQ(window.log.back(), "Flash-Error");
  EXPECT_TRUE(PacketsWithCommand(device, 0x05).empty());
  EXPECT_FALSE(device.IsSigned());
  // Red from the first read above the chip's end on.
  const std::size_t firstRedPaint = 480 + (0x6000 - 0x0800) / 16 + 1;
  EXPECT_EQ(window.paints[firstRedPaint - 1].colour, GaugeColour::Green);
  EXPECT_EQ(window.paints[firstRedPaint].colour, GaugeColour::Red);
  EXPECT_EQ(window.paints.back().colour, GaugeColour::Red);
}

}  // namespace
}  // namespace vantro::testing
