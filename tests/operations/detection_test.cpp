// Detection against the emulated device: the flags, Button3, BootGroupBox, the version line and
// the target selection for each kind of answer, and that only a whole version reply counts.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "tests/operations/operations_fixture.h"
#include "transport/command_packets.h"

namespace vantro::testing {
namespace {

constexpr std::uint8_t kReadVersion = static_cast<std::uint8_t>(Command::ReadVersion);

Fault OnVersionReply(FaultKind kind) {
  return Fault::OnCommand(kReadVersion, std::nullopt, kind);
}

Fault ChangedVersionByte(std::size_t offset, std::uint8_t mask) {
  Fault fault = OnVersionReply(FaultKind::ChangedByte);
  fault.offset = offset;
  fault.mask = mask;
  return fault;
}

struct DetectionCase {
  const char* name;
  DeviceMode mode;
  std::uint8_t version;
  std::function<void(EmulatedDevice&, EmulatedLibrary&)> prepare;
  bool deviceFound;
  bool bootloaderFound;
  bool button3Visible;  // Button3 starts hidden, as the window creates it
  Lines log;
  int target;  // the selection starts at item 0
  std::size_t packets;
};

void PrintTo(const DetectionCase& c, std::ostream* os) {
  *os << c.name;
}

class DetectionOutcomeTest : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(DetectionOutcomeTest, SetsFlagsControlsLogAndTarget) {
  const DetectionCase& c = GetParam();
  EmulatedDevice device(Chip::Pic18F4550, c.version, c.mode);
  EmulatedLibrary library(device);
  RecordingWindow window;
  Session session(library, window);
  window.button3Visible = false;
  window.bootGroupBoxVisible = !c.bootloaderFound;  // the opposite: detection must set it
  window.target = kTargetPic18F4550;
  if (c.prepare)
    c.prepare(device, library);

  CheckForUsbKolvat(session);

  EXPECT_EQ(session.link.DeviceFound, c.deviceFound);
  EXPECT_EQ(session.link.BootloaderFound, c.bootloaderFound);
  EXPECT_EQ(window.bootGroupBoxVisible, c.bootloaderFound);
  EXPECT_EQ(window.button3Visible, c.button3Visible);
  EXPECT_TRUE(window.button3Enabled);
  EXPECT_EQ(window.log, c.log);
  EXPECT_EQ(window.target, c.target);
  ASSERT_EQ(device.receivedPackets().size(), c.packets);
  if (c.packets == 1) {
    EXPECT_EQ(device.receivedPackets()[0], Bytes{0x00});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DetectionOutcomeTest,
    ::testing::Values(
        DetectionCase{"NoDevice", DeviceMode::Detached, 4, nullptr, false, false, false,
                      Lines{"##  NO device detected!"}, kTargetPic18F4550, 0},
        DetectionCase{"BootloaderVersion4", DeviceMode::Bootloader, 4, nullptr, true, true, false,
                      Lines{"-- Bootloader, V. 4"}, kTargetPic18F4550, 1},
        DetectionCase{"BootloaderVersion5SelectsTheSmallChip", DeviceMode::Bootloader, 5, nullptr,
                      true, true, false, Lines{"-- Bootloader, V. 5"}, kTargetPic18F4455, 1},
        DetectionCase{"BootloaderVersion205", DeviceMode::Bootloader, 205, nullptr, true, true,
                      false, Lines{"-- Bootloader, V. 205"}, kTargetPic18F4550, 1},
        DetectionCase{"ApplicationShowsButton3", DeviceMode::Application, 4, nullptr, true, false,
                      true, Lines{}, kTargetPic18F4550, 1},
        // Application firmware whose version byte reads 5: the byte is not looked at.
        DetectionCase{"ApplicationIgnoresTheVersionByte", DeviceMode::Application, 4,
                      [](EmulatedDevice& d, EmulatedLibrary&) {
                        d.AddFault(ChangedVersionByte(2, 0x04));  // 0x01 -> 0x05
                      },
                      true, false, true, Lines{}, kTargetPic18F4550, 1},
        DetectionCase{
            "StatusByteNotZero", DeviceMode::Bootloader, 5,
            [](EmulatedDevice& d, EmulatedLibrary&) { d.AddFault(ChangedVersionByte(0, 0x80)); },
            true, false, false, Lines{}, kTargetPic18F4550, 1},
        DetectionCase{"UnknownKind", DeviceMode::Bootloader, 5,
                      [](EmulatedDevice& d, EmulatedLibrary&) {
                        d.AddFault(ChangedVersionByte(3, 0x02));  // kind 3
                      },
                      true, false, false, Lines{}, kTargetPic18F4550, 1},
        DetectionCase{"FirstQueryUnanswered", DeviceMode::Bootloader, 5,
                      [](EmulatedDevice& d, EmulatedLibrary&) {
                        d.AddFault(OnVersionReply(FaultKind::NoReply));
                      },
                      true, false, false, Lines{}, kTargetPic18F4550, 1},
        DetectionCase{"PipesDenied", DeviceMode::Bootloader, 5,
                      [](EmulatedDevice&, EmulatedLibrary& l) { l.SetAccessDenied(true); }, true,
                      false, false, Lines{"## no permission to open the USB device"},
                      kTargetPic18F4550, 0}),
    [](const auto& test) { return std::string(test.param.name); });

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
    ASSERT_TRUE(session.link.BootloaderFound);
    ASSERT_EQ(session.link.ReceiveBuffer[3], 1);
    window.log.clear();
    window.target = kTargetPic18F4550;

    device.AddFault(fault);
    CheckForUsbKolvat(session);
    EXPECT_TRUE(session.link.DeviceFound);
    EXPECT_FALSE(session.link.BootloaderFound);
    EXPECT_FALSE(window.bootGroupBoxVisible);
    EXPECT_TRUE(window.log.empty());
    EXPECT_EQ(window.target, kTargetPic18F4550);
  }
}

TEST_F(DetectionSequenceTest, Button3StaysVisibleWhenTheApplicationHasHandedOver) {
  window.button3Visible = false;
  device.Attach(DeviceMode::Application);
  CheckForUsbKolvat(session);
  ASSERT_TRUE(window.button3Visible);
  ASSERT_FALSE(window.bootGroupBoxVisible);

  device.Attach(DeviceMode::Bootloader);
  CheckForUsbKolvat(session);
  EXPECT_TRUE(window.bootGroupBoxVisible);
  EXPECT_TRUE(window.button3Visible);

  device.Detach();
  CheckForUsbKolvat(session);
  EXPECT_FALSE(session.link.DeviceFound);
  EXPECT_FALSE(window.bootGroupBoxVisible);
  EXPECT_TRUE(window.button3Visible);
}

TEST_F(DetectionSequenceTest, VersionFourKeepsTheUsersSelection) {
  EmulatedDevice version4(Chip::Pic18F4455, 4);
  EmulatedLibrary library4(version4);
  Session session4(library4, window);
  window.target = kTargetPic18F4455;
  CheckForUsbKolvat(session4);
  EXPECT_EQ(window.log, Lines{"-- Bootloader, V. 4"});
  EXPECT_EQ(window.target, kTargetPic18F4455);
}

}  // namespace
}  // namespace vantro::testing
