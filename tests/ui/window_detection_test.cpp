// What detection shows in the window, for each kind of answer: Button3, BootGroupBox, the
// target selection and the log; Button3 stays once shown; version 4 keeps the user's choice.
#include <gtest/gtest.h>

#include <string>

#include "tests/operations/detection_cases.h"
#include "tests/support/window_session.h"

namespace vantro::testing {
namespace {

// Runs CheckForUsbKolvat through WindowHandlers on an emulated device, with a recording window in
// place of the real one, and compares what is left in the session, the window and the device's
// packet list. The parameterized suite makes one detection per row of kDetectionCases, each on a
// fresh device. The sequence suite makes several detections on one session, so that anything kept
// from an earlier answer would show up in a later one.
class WindowDetectionTest : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(WindowDetectionTest, SetsFlagsControlsLogAndTarget) {
  const DetectionCase& c = GetParam();
  EmulatedDevice device(Chip::Pic18F4550, c.version, c.mode);
  EmulatedLibrary library(device);
  RecordingWindow window;
  WindowHandlers handlers(library, window);
  window.button3Visible = false;
  window.bootGroupBoxVisible = !c.bootloaderFound;  // the opposite: detection must set it
  window.target = kTargetPic18F4550;
  // The hook is optional and runs last, so a row can still change the device or library that
  // detection is about to meet.
  if (c.prepare)
    c.prepare(device, library);

  handlers.CheckForUsbKolvat();

  EXPECT_EQ(handlers.session().detection.deviceFound, c.deviceFound);
  EXPECT_EQ(handlers.session().detection.bootloaderFound, c.bootloaderFound);
  EXPECT_EQ(window.bootGroupBoxVisible, c.bootloaderFound);
  EXPECT_EQ(window.button3Visible, c.button3Visible);
  EXPECT_TRUE(window.button3Enabled);
  EXPECT_EQ(window.log, c.log);
  EXPECT_EQ(window.target, c.target);
  // This must stop the test on a mismatch, because the check below reads the first packet.
  ASSERT_EQ(device.receivedPackets().size(), c.packets);
  if (c.packets == 1) {
    EXPECT_EQ(device.receivedPackets()[0], Bytes{0x00});
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, WindowDetectionTest, ::testing::ValuesIn(kDetectionCases),
                         [](const auto& test) { return std::string(test.param.name); });

class WindowDetectionSequenceTest : public WindowSessionTest {
 protected:
  WindowDetectionSequenceTest() : WindowSessionTest(Chip::Pic18F4550, 5) {}
};

// A reply that does not arrive whole must not show the bootloader's functions again, nor
// change the selection.
TEST_F(WindowDetectionSequenceTest, EarlierAnswerIsNotShownAgainWhenTheReplyIsMissingOrShort) {
  // The same command gets three bad answers in turn: none, one cut to a single byte, and one whose
  // read times out.
  Fault shortReply = OnVersionReply(FaultKind::ShortReply);
  shortReply.length = 1;  // only byte 0, 0x00, arrives
  for (const Fault& fault :
       {OnVersionReply(FaultKind::NoReply), shortReply, OnVersionReply(FaultKind::TimeOutRead)}) {
    handlers.CheckForUsbKolvat();
    // Each round needs a good answer first, or there would be nothing stale to show. This also
    // relies on the previous round's fault being used up by a single reply.
    ASSERT_TRUE(session.detection.bootloaderFound);
    window.log.clear();
    // The good detection may have moved the selection, so it is put back before the bad reply is
    // tried.
    window.target = kTargetPic18F4550;

    device.AddFault(fault);
    handlers.CheckForUsbKolvat();
    // A device that is there but answers badly still counts as found; only the bootloader flag
    // drops.
    EXPECT_TRUE(session.detection.deviceFound);
    EXPECT_FALSE(session.detection.bootloaderFound);
    EXPECT_FALSE(window.bootGroupBoxVisible);
    EXPECT_TRUE(window.log.empty());
    EXPECT_EQ(window.target, kTargetPic18F4550);
  }
}

TEST_F(WindowDetectionSequenceTest, Button3StaysVisibleWhenTheApplicationHasHandedOver) {
  window.button3Visible = false;
  device.Attach(DeviceMode::Application);
  handlers.CheckForUsbKolvat();
  ASSERT_TRUE(window.button3Visible);
  ASSERT_FALSE(window.bootGroupBoxVisible);

  device.Attach(DeviceMode::Bootloader);
  handlers.CheckForUsbKolvat();
  EXPECT_TRUE(window.bootGroupBoxVisible);
  EXPECT_TRUE(window.button3Visible);

  device.Detach();
  handlers.CheckForUsbKolvat();
  EXPECT_FALSE(session.detection.deviceFound);
  EXPECT_FALSE(window.bootGroupBoxVisible);
  EXPECT_TRUE(window.button3Visible);
}

TEST_F(WindowDetectionSequenceTest, VersionFourKeepsTheUsersSelection) {
  EmulatedDevice version4(Chip::Pic18F4455, 4);
  EmulatedLibrary library4(version4);
  // These handlers have their own device and session but write to the fixture's window, which the
  // checks below read.
  WindowHandlers handlers4(library4, window);
  window.target = kTargetPic18F4455;
  handlers4.CheckForUsbKolvat();
  EXPECT_EQ(window.log, Lines{"-- Bootloader, V. 4"});
  EXPECT_EQ(window.target, kTargetPic18F4455);
}

}  // namespace
}  // namespace vantro::testing
