// What an upload, a verification, a reset and a hand-over return and report while they run,
// against the emulated device: the phase reached, the counts and first differences, the
// signature, a stop, the failure on the link that caused an error, and the progress reports
// with their phases. What the window makes of it: tests/ui/window_upload_test.
#include <gtest/gtest.h>

#include <string>

#include "tests/operations/operations_fixture.h"
#include "tests/support/upload_log.h"
#include "transport/command_packets.h"

namespace vantro::testing {
namespace {

constexpr std::uint8_t kReadFlash = 0x01;
constexpr std::uint8_t kSignFirmware = 0x05;

Firmware AreaFirmware(std::uint32_t end, std::uint32_t seed) {
  Firmware firmware;
  firmware.Fill(0x0800, PatternBytes(end + 1 - 0x0800, seed));
  return firmware;
}

class UploadResultTest : public DeviceSessionTest {};

TEST_F(UploadResultTest, ACleanUploadIsSignedWithItsPhasesReported) {
  DetectAndClearRecording();
  const UploadResult result = Upload(WriteHexFile("firmware.hex", AreaFirmware(0x7FFF, 1)));
  EXPECT_EQ(result.fileName, "firmware.hex");
  EXPECT_EQ(result.flash.phase, UploadPhase::Signed);
  EXPECT_TRUE(result.flash.signedFirmware);
  EXPECT_FALSE(result.flash.interrupted);
  EXPECT_EQ(result.flash.verify.errorCount, 0);
  EXPECT_TRUE(result.flash.verify.firstDifferences.empty());
  EXPECT_EQ(result.flash.blocksWritten, 480u);
  EXPECT_FALSE(result.flash.failure);
  EXPECT_TRUE(device.IsSigned());

  // Write: its start, one report per block; Verify: its start, one per read; then the end.
  const auto writes = reporter.ReportsOf(Phase::Write);
  const auto reads = reporter.ReportsOf(Phase::Verify);
  ASSERT_EQ(writes.size(), 481u);
  ASSERT_EQ(reads.size(), 1921u);
  EXPECT_EQ(reporter.progress.size(), 481u + 1921u);
  EXPECT_EQ(reporter.progress.front().phase, Phase::Write);
  ASSERT_EQ(reporter.ends.size(), 1u);
  EXPECT_FALSE(reporter.ends[0].failure);  // finished
  EXPECT_EQ(reporter.ends[0].afterReports, reporter.progress.size());
  // The start of a phase reports nothing done; the percentage is of the end address.
  EXPECT_EQ(writes[0].bytesDone, 0u);
  EXPECT_EQ(writes[0].percent, 0);
  EXPECT_EQ(writes[1].bytesDone, 0u);
  EXPECT_EQ(writes[1].percent, 6);
  EXPECT_EQ(writes[2].bytesDone, 64u);
  EXPECT_EQ(writes.back().bytesDone, 0x7800u - 64);
  EXPECT_EQ(writes.back().percent, 100);
  EXPECT_EQ(reads[1].bytesTotal, 0x7800u);
  EXPECT_EQ(reads.back().bytesDone, 0x7800u - 16);
  for (const ProgressReport& report : reads)
    ASSERT_FALSE(report.differenceSeen);
}

// The work that the reports carry, in frames of 1 ms, is what the device takes: it only grows,
// and its total is the device time of the transfer, also when a long read that is not
// confirmed drops the read-back to 16-byte reads, which read the area again.
TEST_F(UploadResultTest, TheWorkReportedIsTheDeviceTimeOfTheTransfer) {
  Fault longReadCut = Fault::OnCommand(kReadFlash, 0x0800 + 100 * 59, FaultKind::ShortReply);
  longReadCut.length = 20;
  const struct {
    const char* name;
    ReadLength reads;
    std::optional<Fault> fault;
  } cases[] = {
      {"16-byte reads", ReadLength::Short, std::nullopt},
      {"59-byte reads", ReadLength::Longest, std::nullopt},
      {"long reads dropped", ReadLength::Longest, longReadCut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DetectAndClearRecording();
    session.readLength.reset();
    session.hexFile.HexFileName = WriteHexFile("firmware.hex", AreaFirmware(0x7FFF, 8));
    LoadFile(session.hexFile, session.PicImage, reporter);
    if (c.fault)
      device.AddFault(*c.fault);
    reporter.progress.clear();
    reporter.ends.clear();
    const auto start = device.clock().Now();
    const FlashResult result =
        FlashLoadedImage(session, kTargetPic18F4550, FlashOptions{true, c.reads});
    const double took =
        std::chrono::duration<double, std::milli>(device.clock().Now() - start).count();
    ASSERT_TRUE(result.signedFirmware);
    // 16-byte reads decide nothing; long reads stay 59 bytes, or drop to 16 for good.
    const std::optional<std::uint8_t> decided =
        c.reads == ReadLength::Short ? std::nullopt
                                     : std::optional<std::uint8_t>(c.fault ? 16 : 59);
    EXPECT_EQ(session.readLength, decided);
    ASSERT_FALSE(reporter.progress.empty());
    for (std::size_t i = 1; i < reporter.progress.size(); ++i) {
      const TransferWork& before = reporter.progress[i - 1].work;
      const TransferWork& now = reporter.progress[i].work;
      ASSERT_GE(now.done, before.done) << i;
      ASSERT_LE(now.done, now.phaseEnd) << i;
      ASSERT_LE(now.phaseEnd, now.total) << i;
    }
    // The transfer's frames, and the signature's exchange after its end (3 frames).
    const double frames = static_cast<double>(reporter.progress.back().work.total) + 3;
    EXPECT_NEAR(frames, took, 0.01 * took);
  }
}

TEST_F(UploadResultTest, AFileThatDoesNotLoadSendsNothingAndReportsNoProgress) {
  DetectAndClearRecording();
  const UploadResult result = Upload((directory / "missing.hex").string());
  EXPECT_EQ(result.fileName, "missing.hex");
  EXPECT_EQ(result.flash.phase, UploadPhase::FileNotLoaded);
  EXPECT_FALSE(result.flash.signedFirmware);
  EXPECT_TRUE(reporter.progress.empty());
  EXPECT_TRUE(device.receivedPackets().empty());
}

TEST_F(UploadResultTest, DifferencesAreCountedWithTheirFirstAddressesAndShownFromTheNextReport) {
  DetectAndClearRecording();
  Fault changed = Fault::OnCommand(kReadFlash, 0x0810, FaultKind::ChangedByte);
  changed.offset = reply::kData + 3;
  device.AddFault(changed);
  const UploadResult result = Upload(WriteHexFile("firmware.hex", AreaFirmware(0x7FFF, 2)));
  EXPECT_EQ(result.flash.phase, UploadPhase::Verified);
  EXPECT_FALSE(result.flash.signedFirmware);
  EXPECT_EQ(result.flash.verify.errorCount, 1);
  EXPECT_EQ(result.flash.verify.firstDifferences, std::vector<std::uint32_t>{0x0813});
  EXPECT_FALSE(result.flash.failure);  // a changed byte is no failure of the link
  EXPECT_EQ(reporter.log.back(), "Flash-Error");
  // Reports 1 and 2 of the verification come before and at the read of 0x0810; from the next
  // one on the difference is seen, and the end says so.
  const auto reads = reporter.ReportsOf(Phase::Verify);
  EXPECT_FALSE(reads[2].differenceSeen);
  EXPECT_TRUE(reads[3].differenceSeen);
  EXPECT_TRUE(reads.back().differenceSeen);
  ASSERT_EQ(reporter.ends.size(), 1u);
  ASSERT_TRUE(reporter.ends[0].failure);
  EXPECT_EQ(reporter.ends[0].failure->differences, 1);
  EXPECT_FALSE(reporter.ends[0].failure->stopped);
  EXPECT_TRUE(reporter.ends[0].failure->WentToItsEnd());
}

TEST_F(UploadResultTest, AFailedReadIsTheFailureOfTheUploadWithWhatWasBeingDone) {
  DetectAndClearRecording();
  device.AddFault(Fault::OnCommand(kReadFlash, 0x2000, FaultKind::StallRead));
  const UploadResult result = Upload(WriteHexFile("firmware.hex", AreaFirmware(0x7FFF, 3)));
  EXPECT_EQ(result.flash.phase, UploadPhase::Verified);
  EXPECT_FALSE(result.flash.signedFirmware);
  EXPECT_EQ(result.flash.failure.kind, LinkFailure::Kind::TransferFailed);
  EXPECT_EQ(result.flash.failure.code, ERROR_GEN_FAILURE);
  EXPECT_EQ(result.flash.failure.doing, "the read");
  EXPECT_EQ(result.flash.verify.failure.code, ERROR_GEN_FAILURE);
  // From the failed read on nothing verifies: the talk has stopped.
  EXPECT_EQ(result.flash.verify.errorCount, 0x8000 - 0x2000);
  EXPECT_EQ(result.flash.verify.firstDifferences.front(), 0x2000u);
  EXPECT_EQ(reporter.notices, Lines{"Error Code :31"});
}

TEST_F(UploadResultTest, ADeviceThatLeavesIsALostDeviceWithoutANotice) {
  DetectAndClearRecording();
  device.AddFault(Fault::AtExchange(300, FaultKind::Detach));
  const UploadResult result = Upload(WriteHexFile("firmware.hex", AreaFirmware(0x5FFF, 4)));
  EXPECT_FALSE(result.flash.signedFirmware);
  EXPECT_EQ(result.flash.failure.kind, LinkFailure::Kind::DeviceLost);
  EXPECT_EQ(result.flash.failure.code, ERROR_INVALID_HANDLE);
  EXPECT_TRUE(reporter.notices.empty());
  EXPECT_TRUE(PacketsWithCommand(device, kSignFirmware).empty());
}

TEST_F(UploadResultTest, AStopDuringTheWriteEndsInPhaseWritten) {
  DetectAndClearRecording();
  reporter.stopAt = 11;  // before the eleventh block
  const UploadResult result = Upload(WriteHexFile("firmware.hex", AreaFirmware(0x7FFF, 5)));
  EXPECT_EQ(result.flash.phase, UploadPhase::Written);
  EXPECT_TRUE(result.flash.interrupted);
  EXPECT_FALSE(result.flash.signedFirmware);
  EXPECT_EQ(result.flash.blocksWritten, 10u);
  ASSERT_EQ(reporter.ends.size(), 1u);
  ASSERT_TRUE(reporter.ends[0].failure);
  EXPECT_TRUE(reporter.ends[0].failure->stopped);
  EXPECT_FALSE(reporter.ends[0].failure->DeviceFault());
}

TEST_F(UploadResultTest, VerifyAloneReportsItsPhaseAndCountsDifferences) {
  DetectAndClearRecording();
  const Firmware firmware = AreaFirmware(0x5FFF, 6);
  session.hexFile.HexFileName = WriteHexFile("firmware.hex", firmware);
  LoadFile(session.hexFile, session.PicImage, reporter);
  device.ProgramFlash(0x0800, PatternBytes(0x5800, 6));
  reporter.progress.clear();
  const VerifyReport same = VerifyLoadedImage(session, 0x5FFF);
  EXPECT_EQ(same.errorCount, 0);
  EXPECT_EQ(reporter.progress.front().phase, Phase::Verify);
  ASSERT_EQ(reporter.ends.size(), 1u);
  EXPECT_FALSE(reporter.ends[0].failure);
  EXPECT_EQ(reporter.ReportsOf(Phase::Verify).size(), 0x5800u / 16 + 1);

  device.ProgramFlash(0x1000, Bytes{static_cast<std::uint8_t>(firmware.Expected(0x1000) ^ 0x01)});
  const VerifyReport differs = VerifyLoadedImage(session, 0x5FFF);
  EXPECT_EQ(differs.errorCount, 1);
  EXPECT_EQ(differs.firstDifferences, std::vector<std::uint32_t>{0x1000});
  EXPECT_TRUE(reporter.progress.back().differenceSeen);
  ASSERT_EQ(reporter.ends.size(), 2u);
  ASSERT_TRUE(reporter.ends[1].failure);
  EXPECT_EQ(reporter.ends[1].failure->differences, 1);
  EXPECT_FALSE(differs.failure);
}

class ResetResultTest : public DeviceSessionTest {
 protected:
  ResetResultTest() : DeviceSessionTest(Chip::Pic18F4550, 4, DeviceMode::Application) {}
};

TEST_F(ResetResultTest, HandOverSaysWhatEachExchangeCameTo) {
  DetectAndClearRecording();
  const HandOverResult handedOver = HandOverToBootloader(session);
  EXPECT_EQ(handedOver.activateCode, kExchangeComplete);
  EXPECT_EQ(handedOver.resetCode, kExchangeComplete);
  EXPECT_FALSE(handedOver.failure);
  EXPECT_EQ(reporter.waits,
            std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)});

  // The bootloader takes no ActivateBootloader: its read times out, the reset still goes.
  CheckForUsbKolvat(session);
  const HandOverResult refused = HandOverToBootloader(session);
  EXPECT_EQ(refused.activateCode, kExchangeFailed);
  EXPECT_EQ(refused.resetCode, kExchangeComplete);
  EXPECT_EQ(refused.failure.code, ERROR_SEM_TIMEOUT);
  EXPECT_EQ(refused.failure.doing, "the read");

  WaitUntilBackOnBus();
  CheckForUsbKolvat(session);
  EXPECT_EQ(ResetDeviceAndFinish(session).code, kExchangeComplete);
  device.Detach();
  const ResetResult gone = ResetDeviceAndFinish(session);
  EXPECT_EQ(gone.code, kExchangeNoPipe);
  EXPECT_EQ(gone.failure.kind, LinkFailure::Kind::OpenRefused);
}

}  // namespace
}  // namespace vantro::testing
