// What vantro-cli's upload costs in device time (the emulated device's virtual clock) against
// the window's upload of the same file, and what --only-used leaves on the chip: the used blocks
// equal the file, every other block keeps what it held.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "image/memory_image.h"
#include "operations/operations.h"
#include "operations/session.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/run_paths.h"

namespace vantro::testing {
namespace {

class CliSpeedTest : public CliBusTest {
 protected:
  // The device time of a whole run of vantro-cli on the device: detection, chip check, upload.
  DeviceDuration RunTime(EmulatedDevice& device, const std::vector<std::string>& arguments,
                         CliResult* result = nullptr) {
    const DeviceDuration start = device.clock().Now();
    const CliResult run = Run(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    if (result)
      *result = run;
    return device.clock().Now() - start;
  }
};

double Ratio(DeviceDuration a, DeviceDuration b) {
  return std::chrono::duration<double>(a).count() / std::chrono::duration<double>(b).count();
}

double Seconds(DeviceDuration d) {
  return std::chrono::duration<double>(d).count();
}

// The window's upload of the file ("1. Upload new Firmware", the file chosen in its dialog) on
// a fresh device of the first target: its device time.
DeviceDuration WindowUploadTime(const std::string& path) {
  EmulatedDevice device;
  EmulatedLibrary library(device);
  RecordingReporter reporter;
  Session session(library, reporter);
  session.link.AllowExchanges(true);
  reporter.dialogAnswers.push_back(path);
  const DeviceDuration start = device.clock().Now();
  const UploadResult result = UploadFirmware(session, kTargetPic18F4550);
  EXPECT_TRUE(result.flash.signedFirmware);
  return device.clock().Now() - start;
}

// Old firmware in every byte of the application area, none of it 0xFF.
void FillWithOldFirmware(EmulatedDevice& device) {
  device.ProgramFlash(0x0800, PatternBytes(0x7800, 77));
}

TEST_F(CliSpeedTest, OnlyUsedWritesTheFilesBlocksAndLeavesEveryOtherAsItWas) {
  EmulatedDevice& device = AddDevice();
  FillWithOldFirmware(device);
  const std::vector<std::uint8_t> old(device.flash().begin(), device.flash().end());
  RecordingReporter loadReporter;
  EmulatedDevice unused;
  EmulatedLibrary unusedLibrary(unused);
  Session loader(unusedLibrary, loadReporter);
  ASSERT_TRUE(LoadNamedHexFile(loader, VANTRO_SAMPLE_HEX).loaded);
  const TPIC& file = loader.PicImage;
  const std::size_t used = UsedBlockCount(file, 0x0800, 0x7FFF);
  ASSERT_GT(used, 0u);
  ASSERT_LT(used, 480u / 10);

  CliResult result;
  const DeviceDuration time =
      RunTime(device, {"upload", "--only-used", VANTRO_SAMPLE_HEX}, &result);
  EXPECT_EQ(result.OutLines().back(),
            "OK: only " + std::to_string(used) + " blocks written and verified");
  EXPECT_TRUE(device.IsSigned());
  std::size_t usedSeen = 0;
  for (std::uint32_t block = 0x0800; block < 0x8000; block += 64) {
    const bool isUsed = FlashBlockUsed(file, block);
    usedSeen += isUsed ? 1 : 0;
    for (std::uint32_t a = block; a < block + 64; ++a) {
      const auto expected = isUsed ? static_cast<std::uint8_t>(file.Flash[a] & 0xFF) : old[a];
      ASSERT_EQ(device.FlashByte(a), expected) << std::hex << a << (isUsed ? " used" : " kept");
    }
  }
  EXPECT_EQ(usedSeen, used);
  // Only the used blocks were erased.
  EXPECT_EQ(PacketsWithCommand(device, kEraseFlash).size(), used);

  const DeviceDuration window = WindowUploadTime(VANTRO_SAMPLE_HEX);
  EXPECT_LE(Ratio(time, window), 0.15);
  std::cout << "[ figure ] upload --only-used of blink-demo.hex: " << Seconds(time) << " s, "
            << Ratio(time, window) << "x of the window's " << Seconds(window) << " s\n";
}

// --only-used with a difference left on the chip (a block that does not take its write) fails
// like any upload: nothing is signed.
TEST_F(CliSpeedTest, OnlyUsedFindsADifferenceInAUsedBlock) {
  EmulatedDevice& device = AddDevice();
  device.AddFault(Fault::OnCommand(kWriteFlash, 0x0900, FaultKind::IgnorePacket));
  const CliResult result = Run({"upload", "--only-used", VANTRO_SAMPLE_HEX});
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(device.IsSigned());
}

TEST_F(CliSpeedTest, OnlyUsedWithWriteAllIsAUsageError) {
  AddDevice();
  const CliResult result = Run({"upload", "--only-used", "--write-all", VANTRO_SAMPLE_HEX});
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(NoPacketSent());
}

// The terminal's upload against the window's, in device time: a file that fills the area, and
// the small sample. With --read-size 16 the read-back is the window's.
TEST_F(CliSpeedTest, LongReadsTakeAFractionOfTheWindowsUploadTime) {
  Firmware full;
  full.Fill(0x0800, PatternBytes(0x7800, 5));
  const std::string fullFile = WriteFile("full.hex", full.HexText());
  const struct {
    const char* name;
    std::string file;
    double most;  // of the window's time
  } cases[] = {
      {"a full image", fullFile, 0.76},
      {"blink-demo.hex", VANTRO_SAMPLE_HEX, 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatedDevice& device = AddDevice();
    const DeviceDuration window = WindowUploadTime(c.file);
    const DeviceDuration terminal =
        RunTime(device, {"--device", "emu-" + std::to_string(devices.size()), "upload", c.file});
    const DeviceDuration shortReads =
        RunTime(device, {"--device", "emu-" + std::to_string(devices.size()), "upload", c.file,
                         "--read-size", "16"});
    EXPECT_LE(Ratio(terminal, window), c.most);
    EXPECT_LT(terminal, shortReads);
    std::cout << "[ figure ] upload of " << c.name << ": " << Seconds(terminal) << " s, "
              << Ratio(terminal, window) << "x of the window's " << Seconds(window)
              << " s (with --read-size 16: " << Seconds(shortReads) << " s, "
              << Ratio(shortReads, window) << "x)\n";
  }
}

// A device that mishandles long reads: the same verified upload as with 16-byte reads, at most
// one probe's cost later.
TEST_F(CliSpeedTest, ADeviceThatMishandlesLongReadsCostsAtMostTheProbe) {
  for (const LongReadReply reply :
       {LongReadReply::CappedAt16, LongReadReply::CutShort, LongReadReply::WrongBeyond16}) {
    SCOPED_TRACE(static_cast<int>(reply));
    EmulatedDevice& device = AddDevice();
    device.SetLongReadReply(reply);
    const std::string place = "emu-" + std::to_string(devices.size());
    const DeviceDuration shortReads =
        RunTime(device, {"--device", place, "upload", VANTRO_SAMPLE_HEX, "--read-size", "16"});
    ASSERT_TRUE(device.IsSigned());
    CliResult result;
    const DeviceDuration probed =
        RunTime(device, {"--device", place, "upload", VANTRO_SAMPLE_HEX}, &result);
    EXPECT_TRUE(device.IsSigned());
    EXPECT_EQ(result.OutLines().back(), "then press the \"RESET\" button");
    // One probe: a 59-byte read and four 16-byte reads (2 ms each), or the failed read with the
    // drain of its late reply (the 10 ms of the drain's time-out).
    EXPECT_LE(probed, shortReads + std::chrono::milliseconds(12));
    std::cout << "[ figure ] long reads "
              << (reply == LongReadReply::CappedAt16 ? "capped at 16"
                  : reply == LongReadReply::CutShort ? "cut short"
                                                     : "wrong beyond 16")
              << ": " << Seconds(probed) << " s against " << Seconds(shortReads)
              << " s in 16-byte reads\n";
  }
}

// verify tells the same differences in long reads as in 16-byte reads: the count and the first
// addresses, wherever the two grids cut.
TEST_F(CliSpeedTest, VerifyTellsTheSameDifferencesInLongReads) {
  EmulatedDevice& device = AddDevice();
  ASSERT_EQ(Run({"upload", VANTRO_SAMPLE_HEX}).status, 0);
  for (const std::uint32_t a : {0x0800u, 0x083Au, 0x083Bu, 0x0A0Fu, 0x0A10u, 0x7FFFu})
    device.ProgramFlash(a, std::vector<std::uint8_t>{0x12});
  const CliResult shortReads = Run({"verify", VANTRO_SAMPLE_HEX, "--read-size", "16"});
  const CliResult longReads = Run({"verify", VANTRO_SAMPLE_HEX});
  EXPECT_EQ(shortReads.status, 1);
  EXPECT_EQ(longReads.status, 1);
  EXPECT_EQ(longReads.OutLines(), shortReads.OutLines());
  EXPECT_EQ(longReads.ErrLines(), shortReads.ErrLines());
  EXPECT_EQ(longReads.OutLines().back(),
            "-- 0x0800-0x7FFF: 6 bytes differ, first at 0x0800 0x083A 0x083B 0x0A0F 0x0A10 "
            "0x7FFF");
}

}  // namespace
}  // namespace vantro::testing
