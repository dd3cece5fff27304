// Detection against the emulated device: what it finds (the flags, what answered, the version
// and the target it names), the version line and the packets for each kind of answer, and that
// only a whole version reply counts. What the window shows of it: tests/ui/window_handlers_test.
#include <gtest/gtest.h>

#include <string>

#include "tests/operations/detection_cases.h"
#include "tests/operations/operations_fixture.h"
#include "transport/command_packets.h"

namespace vantro::testing {
namespace {

class DetectionOutcomeTest : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(DetectionOutcomeTest, FindsTheAnswerAndLogsTheVersion) {
  const DetectionCase& c = GetParam();
  EmulatedDevice device(Chip::Pic18F4550, c.version, c.mode);
  EmulatedLibrary library(device);
  RecordingReporter reporter;
  Session session(library, reporter);
  if (c.prepare)
    c.prepare(device, library);

  const DetectionResult& found = CheckForUsbKolvat(session);

  EXPECT_EQ(found.deviceFound, c.deviceFound);
  EXPECT_EQ(found.bootloaderFound, c.bootloaderFound);
  EXPECT_EQ(found.answer, c.answer);
  EXPECT_EQ(session.detection.bootloaderFound, c.bootloaderFound);
  EXPECT_EQ(found.versionTarget.value_or(kTargetPic18F4550), c.target);
  if (c.bootloaderFound) {
    EXPECT_EQ(found.version, c.version);
  }
  EXPECT_EQ(reporter.log, c.log);
  ASSERT_EQ(device.receivedPackets().size(), c.packets);
  if (c.packets == 1) {
    EXPECT_EQ(device.receivedPackets()[0], Bytes{0x00});
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, DetectionOutcomeTest, ::testing::ValuesIn(kDetectionCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A refused open says why, and a version exchange that failed on the link says what failed.
TEST(DetectionFailureTest, SaysWhyTheDeviceDidNotAnswer) {
  EmulatedDevice device(Chip::Pic18F4550, 4);
  EmulatedLibrary library(device);
  RecordingReporter reporter;
  Session session(library, reporter);
  library.SetAccessDenied(true);
  EXPECT_EQ(CheckForUsbKolvat(session).refused, OpenFailure::AccessDenied);
  EXPECT_EQ(session.detection.failure.kind, LinkFailure::Kind::OpenRefused);

  library.SetAccessDenied(false);
  device.AddFault(OnVersionReply(FaultKind::TimeOutRead));
  const DetectionResult& found = CheckForUsbKolvat(session);
  EXPECT_EQ(found.answer, DeviceAnswer::NoAnswer);
  EXPECT_EQ(found.refused, OpenFailure::None);
  EXPECT_EQ(found.failure.kind, LinkFailure::Kind::TransferFailed);
  EXPECT_EQ(found.failure.code, ERROR_SEM_TIMEOUT);
  EXPECT_EQ(found.failure.doing, "the read");
}

class DetectionSequenceTest : public DeviceSessionTest {
 protected:
  DetectionSequenceTest() : DeviceSessionTest(Chip::Pic18F4550, 5) {}
};

// A reply that does not arrive whole leaves an earlier answer (or part of it) in the buffer;
// it must not report the bootloader again.
TEST_F(DetectionSequenceTest, EarlierAnswerIsNotReportedAgainWhenTheReplyIsMissingOrShort) {
  Fault shortReply = OnVersionReply(FaultKind::ShortReply);
  shortReply.length = 1;  // only byte 0, 0x00, arrives
  for (const Fault& fault :
       {OnVersionReply(FaultKind::NoReply), shortReply, OnVersionReply(FaultKind::TimeOutRead)}) {
    CheckForUsbKolvat(session);
    ASSERT_TRUE(session.detection.bootloaderFound);
    ASSERT_EQ(session.link.receiveBuffer()[3], 1);
    reporter.log.clear();

    device.AddFault(fault);
    const DetectionResult& found = CheckForUsbKolvat(session);
    EXPECT_TRUE(found.deviceFound);
    EXPECT_FALSE(found.bootloaderFound);
    EXPECT_EQ(found.answer, DeviceAnswer::NoAnswer);
    EXPECT_TRUE(reporter.log.empty());
    EXPECT_FALSE(found.versionTarget);
  }
}

TEST_F(DetectionSequenceTest, VersionFourNamesNoTarget) {
  EmulatedDevice version4(Chip::Pic18F4455, 4);
  EmulatedLibrary library4(version4);
  Session session4(library4, reporter);
  const DetectionResult& found = CheckForUsbKolvat(session4);
  EXPECT_EQ(reporter.log, Lines{"-- Bootloader, V. 4"});
  EXPECT_FALSE(found.versionTarget);
}

}  // namespace
}  // namespace vantro::testing
