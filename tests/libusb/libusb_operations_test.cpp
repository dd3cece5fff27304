// The operations of the program over the real libusb backend and the emulated device on a
// umockdev bus: detection, a whole upload, reset and hand-over with the re-enumeration between,
// and what the user sees when the device goes away or stops answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "operations/flash_area.h"
#include "tests/libusb/libusb_fixture.h"
#include "transport/command_packets.h"

namespace vantro::testing {
namespace {

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A device whose firmware is signed, so that it starts its application after a reset.
void InstallSignedApplication(UsbRig& rig) {
  auto lock = rig.bus.Lock();
  rig.device.ProgramFlash(EmulatedDevice::kSignatureAddress, Bytes{0x00, 0x00});
}

TEST(LibusbOperations, DetectsTheBootloaderAndApplicationFirmware) {
  {
    UsbRig rig(DeviceMode::Bootloader);
    rig.handlers.CheckForUsbKolvat();
    EXPECT_TRUE(rig.session.detection.deviceFound);
    EXPECT_TRUE(rig.session.detection.bootloaderFound);
    EXPECT_TRUE(rig.window.bootGroupBoxVisible);
    EXPECT_EQ(rig.window.log, (Lines{"-- Bootloader, V. 4"}));
  }
  {
    UsbRig rig(DeviceMode::Application);
    rig.window.button3Visible = false;
    rig.handlers.CheckForUsbKolvat();
    EXPECT_TRUE(rig.session.detection.deviceFound);
    EXPECT_FALSE(rig.session.detection.bootloaderFound);
    EXPECT_TRUE(rig.window.button3Visible);
    EXPECT_FALSE(rig.window.bootGroupBoxVisible);
    EXPECT_TRUE(rig.window.log.empty());
  }
  {
    UsbRig rig(DeviceMode::Detached);
    rig.handlers.CheckForUsbKolvat();
    EXPECT_FALSE(rig.session.detection.deviceFound);
    EXPECT_EQ(rig.window.log, (Lines{"##  NO device detected!"}));
  }
}

class LibusbUpload : public ::testing::TestWithParam<EndpointKind> {};

TEST_P(LibusbUpload, WritesVerifiesAndSignsTheWholeArea) {
  UsbRig rig(DeviceMode::Bootloader, UmockdevBusOptions{GetParam(), false}, Chip::Pic18F4455);
  DeviceSession files;  // for its temporary directory
  Firmware firmware;
  firmware.Fill(0x0800, PatternBytes(0x1000, 7));
  firmware.Fill(0x4F80, PatternBytes(0x90, 8));  // up to the end of the 4455's flash
  const std::string path = files.WriteHexFile("firmware.hex", firmware);

  rig.DetectAndClearRecording();
  ASSERT_TRUE(rig.session.detection.bootloaderFound);
  rig.window.SelectTarget(kTargetPic18F4455);
  rig.window.dialogAnswers.push_back(path);
  const DeviceDuration start = rig.device.clock().Now();
  rig.handlers.UploadFirmware();
  const DeviceDuration deviceTime = rig.device.clock().Now() - start;

  // The bus charges the device time that the in-process library waits for.
  DeviceSession inProcess(Chip::Pic18F4455);
  inProcess.device.timing().endpoints = GetParam();
  inProcess.DetectAndClearRecording();
  const DeviceDuration inProcessStart = inProcess.device.clock().Now();
  inProcess.Upload(path, kTargetPic18F4455);
  EXPECT_EQ(deviceTime, inProcess.device.clock().Now() - inProcessStart);
  EXPECT_GT(deviceTime, std::chrono::seconds(5));

  EXPECT_TRUE(HasLine(rig.window.log, "OK")) << ::testing::PrintToString(rig.window.log);
  EXPECT_FALSE(HasLine(rig.window.log, "Flash-Error"));
  EXPECT_TRUE(rig.window.notices.empty());
  const UsbTrafficCounts traffic = rig.bus.traffic();
  auto lock = rig.bus.Lock();
  EXPECT_TRUE(rig.device.IsSigned());
  std::size_t differences = 0;
  for (std::uint32_t address = 0x0800; address <= 0x5FFF; ++address) {
    if (rig.device.FlashByte(address) != firmware.Expected(address))
      ++differences;
  }
  EXPECT_EQ(differences, 0u);
  // 352 blocks of one erase and four writes, 1408 reads, one signature: each its own
  // transaction, all on the one device handle.
  EXPECT_EQ(rig.device.receivedPackets().size(), 352u * 5 + 1408 + 1);
  EXPECT_EQ(rig.library.deviceOpens(), 1u);
  EXPECT_EQ(GetParam() == EndpointKind::Bulk ? traffic.bulkUrbs : traffic.interruptUrbs,
            traffic.submitted);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, LibusbUpload,
                         ::testing::Values(EndpointKind::Bulk, EndpointKind::Interrupt),
                         [](const ::testing::TestParamInfo<EndpointKind>& param) {
                           return param.param == EndpointKind::Bulk ? "Bulk" : "Interrupt";
                         });

// After the reset the device leaves the bus and comes back under a new address; the next
// detection must find it there, with the handle of the old one dropped.
TEST(LibusbOperations, ResetReEnumeratesIntoTheSignedApplication) {
  UsbRig rig(DeviceMode::Bootloader);
  InstallSignedApplication(rig);
  rig.DetectAndClearRecording();
  const std::string before = rig.bus.DeviceNode();

  rig.handlers.ResetDevice();
  EXPECT_EQ(rig.window.log.back(), "finished");
  EXPECT_TRUE(rig.window.notices.empty());
  EXPECT_EQ(rig.bus.enumerations(), 2u);
  EXPECT_NE(rig.bus.DeviceNode(), before);

  rig.window.button3Visible = false;
  DetectUntil(rig.handlers, [&] { return rig.window.button3Visible; });
  EXPECT_TRUE(rig.session.detection.deviceFound);
  EXPECT_FALSE(rig.session.detection.bootloaderFound);
  EXPECT_TRUE(rig.window.button3Visible);
  EXPECT_EQ(rig.library.deviceOpens(), 2u);
}

TEST(LibusbOperations, HandOverReEnumeratesIntoTheBootloader) {
  UsbRig rig(DeviceMode::Application);
  InstallSignedApplication(rig);
  rig.DetectAndClearRecording();
  ASSERT_TRUE(rig.window.button3Visible);

  rig.handlers.HandOverToBootloader();
  EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)}));
  EXPECT_TRUE(rig.window.notices.empty());
  EXPECT_EQ(rig.bus.enumerations(), 2u);
  {
    auto lock = rig.bus.Lock();
    ASSERT_EQ(rig.device.receivedPackets().size(), 2u);
    EXPECT_EQ(rig.device.receivedPackets()[0].at(0), 0x5A);
    EXPECT_EQ(rig.device.receivedPackets()[1], (Bytes{0xFF}));
    EXPECT_EQ(rig.device.mode(), DeviceMode::Bootloader);
  }

  DetectUntil(rig.handlers, [&] { return rig.session.detection.bootloaderFound; });
  EXPECT_TRUE(rig.session.detection.bootloaderFound);
  EXPECT_TRUE(rig.window.bootGroupBoxVisible);
  EXPECT_EQ(rig.window.log.back(), "-- Bootloader, V. 4");
  EXPECT_EQ(rig.library.deviceOpens(), 2u);
}

// The device leaves the bus in the middle of the writes: every later exchange fails in
// silence (no notice box for the pipe resets), the read-back cannot verify, nothing is signed.
TEST(LibusbOperations, DetachMidUploadEndsInFlashErrorWithoutNotices) {
  UsbRig rig(DeviceMode::Bootloader, {}, Chip::Pic18F4455);
  DeviceSession files;
  Firmware firmware;
  firmware.Fill(0x0800, PatternBytes(0x400, 3));
  const std::string path = files.WriteHexFile("firmware.hex", firmware);
  rig.DetectAndClearRecording();
  rig.window.SelectTarget(kTargetPic18F4455);
  {
    auto lock = rig.bus.Lock();
    rig.device.AddFault(Fault::AtExchange(300, FaultKind::Detach));
  }
  rig.window.dialogAnswers.push_back(path);
  rig.handlers.UploadFirmware();

  EXPECT_TRUE(HasLine(rig.window.log, "Flash-Error"));
  EXPECT_FALSE(HasLine(rig.window.log, "OK"));
  EXPECT_TRUE(rig.window.notices.empty());
  EXPECT_EQ(rig.window.gaugeColour, GaugeColour::Red);
  auto lock = rig.bus.Lock();
  EXPECT_FALSE(rig.device.IsSigned());
  EXPECT_FALSE(rig.device.attached());
  EXPECT_EQ(rig.device.receivedPackets().size(), 301u);
  EXPECT_TRUE(PacketsWithCommand(rig.device, 0x05).empty());
}

// A version query that gets no answer times out: the notice box shows code 121, and a reply
// that did not arrive says nothing about what runs on the device.
TEST(LibusbOperations, TimedOutReplyShowsErrorCode121) {
  UsbRig rig(DeviceMode::Bootloader);
  {
    auto lock = rig.bus.Lock();
    rig.device.AddFault(Fault::OnCommand(0x00, std::nullopt, FaultKind::NoReply));
  }
  rig.handlers.CheckForUsbKolvat();
  EXPECT_EQ(rig.window.notices, (Lines{"Error Code :121"}));
  EXPECT_TRUE(rig.session.detection.deviceFound);
  EXPECT_FALSE(rig.session.detection.bootloaderFound);
  EXPECT_FALSE(rig.window.bootGroupBoxVisible);
  // The unanswered read, and the claim's drain read that found the endpoint empty.
  EXPECT_EQ(rig.bus.traffic().discarded, 2u);

  // The device is still there: the next detection answers, over the same handle.
  rig.handlers.CheckForUsbKolvat();
  EXPECT_TRUE(rig.session.detection.bootloaderFound);
  EXPECT_EQ(rig.window.notices.size(), 1u);
  EXPECT_EQ(rig.library.deviceOpens(), 1u);
}

TEST(LibusbOperations, DeniedAccessIsLoggedAndShownOnceAtDetection) {
  UsbRig rig(DeviceMode::Bootloader);
  {
    WithoutNodeAccess noAccess(rig.bus);
    rig.handlers.CheckForUsbKolvat();
  }
  EXPECT_TRUE(rig.session.detection.deviceFound);
  EXPECT_FALSE(rig.session.detection.bootloaderFound);
  EXPECT_EQ(rig.window.log, (Lines{"## no permission to open the USB device"}));
  EXPECT_EQ(rig.window.notices,
            (Lines{"No permission to open the USB device 04D8:FF0B. Install the udev rule (see "
                   "the README) and plug the device in again."}));

  // With the udev rule in place (access back), the next detection finds the bootloader.
  rig.handlers.CheckForUsbKolvat();
  EXPECT_TRUE(rig.session.detection.bootloaderFound);
  EXPECT_EQ(rig.window.log.back(), "-- Bootloader, V. 4");
}

// A second program on the same device (another window, vantro-cli): while one holds its claim
// within an operation, the other is told that the device is in use; the claim is released
// when an operation ends, so the two can take turns.
TEST(LibusbOperations, TwoProgramsTakeTurnsBetweenOperations) {
  UsbRig rig(DeviceMode::Bootloader);
  LibusbLibrary otherLibrary;
  RecordingWindow otherWindow;
  WindowHandlers otherHandlers{otherLibrary, otherWindow};
  Session& other = otherHandlers.session();
  const Lines busyLog = {"## the USB device is in use by another program"};
  const Lines busyBox = {
      "The USB device 04D8:FF0B is in use by another program. Close that program and try "
      "again."};

  rig.handlers.CheckForUsbKolvat();
  ASSERT_TRUE(rig.session.detection.bootloaderFound);
  // The first program's operation has not ended: its claim holds.
  otherHandlers.CheckForUsbKolvat();
  EXPECT_TRUE(other.detection.deviceFound);
  EXPECT_FALSE(other.detection.bootloaderFound);
  EXPECT_EQ(otherWindow.log, busyLog);
  EXPECT_EQ(otherWindow.notices, busyBox);
  EXPECT_EQ(other.link.lastFailure().open, OpenFailure::Busy);
  other.link.EndOperation();

  rig.session.link.EndOperation();
  otherHandlers.CheckForUsbKolvat();
  EXPECT_TRUE(other.detection.bootloaderFound);
  EXPECT_EQ(other.link.lastFailure().open, OpenFailure::None);
  EXPECT_EQ(otherWindow.notices.size(), 1u);

  // Now the other one holds it, until its operation ends.
  rig.handlers.CheckForUsbKolvat();
  EXPECT_FALSE(rig.session.detection.bootloaderFound);
  EXPECT_EQ(rig.window.notices, busyBox);
  rig.session.link.EndOperation();
  other.link.EndOperation();
  rig.handlers.CheckForUsbKolvat();
  EXPECT_TRUE(rig.session.detection.bootloaderFound);
  // Across operations the device stays open: only the claim was given back.
  EXPECT_EQ(rig.library.deviceOpens(), 1u);
}

// A program that ends while a reply is still on its way (killed, or ended after a failed
// read) leaves that reply on the IN endpoint: the next program claims the device, drains it,
// and reads the answers to its own packets.
TEST(LibusbOperations, AReplyLeftByAnotherProgramIsDrainedAtTheClaim) {
  UsbRig rig(DeviceMode::Bootloader);
  {
    auto lock = rig.bus.Lock();
    rig.device.AddFault(Fault::OnCommand(0x01, 0x3FFFFE, FaultKind::TimeOutRead));
  }
  {
    // The first program: its chip check's read gives up, then the program ends.
    LibusbLibrary firstLibrary;
    RecordingReporter firstWindow;
    Session first{firstLibrary, firstWindow};
    CheckForUsbKolvat(first);
    ASSERT_TRUE(first.detection.bootloaderFound);
    CheckChip(first);
    first.link.EndOperation();
  }
  {
    auto lock = rig.bus.Lock();
    ASSERT_EQ(rig.device.queuedReplies(), 1u);
  }
  for (int run = 0; run < 3; ++run) {
    LibusbLibrary nextLibrary;
    RecordingReporter nextWindow;
    Session next{nextLibrary, nextWindow};
    CheckForUsbKolvat(next);
    EXPECT_TRUE(next.detection.bootloaderFound) << run;
    EXPECT_EQ(nextWindow.log.back(), "-- Bootloader, V. 4") << run;
    EXPECT_EQ(CheckChip(next).outcome, ChipCheck::Outcome::Identified) << run;
    next.link.EndOperation();
  }
}

// Within one program the device stays open from one operation to the next, and each operation
// may talk through a transport of its own (vantro-cli's list probe, then the command's run):
// a reply that came late to an operation that has ended and given back its claim is unknown to
// the next operation's transport. The library drains it when that operation claims the device.
TEST(LibusbOperations, ALateReplyLeftByAnEndedOperationIsDrainedAtTheNextClaim) {
  UsbRig rig(DeviceMode::Bootloader);
  {
    auto lock = rig.bus.Lock();
    rig.device.AddFault(Fault::OnCommand(0x01, 0x3FFFFE, FaultKind::TimeOutRead));
  }
  {
    // The first operation: its chip check's read gives up, and the operation ends.
    RecordingReporter firstWindow;
    Session first{rig.library, firstWindow};
    CheckForUsbKolvat(first);
    ASSERT_TRUE(first.detection.bootloaderFound);
    EXPECT_NE(CheckChip(first).outcome, ChipCheck::Outcome::Identified);
    first.link.EndOperation();
  }
  {
    auto lock = rig.bus.Lock();
    ASSERT_EQ(rig.device.queuedReplies(), 1u);
  }
  RecordingReporter nextWindow;
  Session next{rig.library, nextWindow};
  CheckForUsbKolvat(next);
  EXPECT_TRUE(next.detection.bootloaderFound);
  EXPECT_EQ(nextWindow.log, (Lines{"-- Bootloader, V. 4"}));
  EXPECT_EQ(CheckChip(next).outcome, ChipCheck::Outcome::Identified);
  next.link.EndOperation();
  // The same open device, claimed a second time: the drain was the claim's, not the open's.
  EXPECT_EQ(rig.library.deviceOpens(), 1u);
  EXPECT_EQ(rig.bus.traffic().claims, 2u);
  auto lock = rig.bus.Lock();
  EXPECT_EQ(rig.device.queuedReplies(), 0u);
}

// On a real bus a reply that comes after its read gave up stays queued on the IN endpoint:
// the next detection must read the answer to its own query, and the upload after it the
// answers to its packets.
TEST(LibusbOperations, LateVersionReplyDoesNotReachTheNextExchanges) {
  UsbRig rig(DeviceMode::Bootloader, {}, Chip::Pic18F4455);
  DeviceSession files;
  Firmware firmware;
  firmware.Fill(0x0800, PatternBytes(0x100, 5));
  const std::string path = files.WriteHexFile("firmware.hex", firmware);
  {
    auto lock = rig.bus.Lock();
    rig.device.AddFault(Fault::OnCommand(0x00, std::nullopt, FaultKind::TimeOutRead));
  }
  rig.handlers.CheckForUsbKolvat();
  EXPECT_EQ(rig.window.notices, (Lines{"Error Code :121"}));
  EXPECT_FALSE(rig.session.detection.bootloaderFound);
  rig.session.link.EndOperation();

  rig.handlers.CheckForUsbKolvat();
  EXPECT_TRUE(rig.session.detection.bootloaderFound);
  rig.session.link.EndOperation();
  rig.window.SelectTarget(kTargetPic18F4455);
  rig.window.dialogAnswers.push_back(path);
  rig.handlers.UploadFirmware();
  EXPECT_TRUE(HasLine(rig.window.log, "OK")) << ::testing::PrintToString(rig.window.log);
  EXPECT_EQ(rig.window.notices.size(), 1u);
  auto lock = rig.bus.Lock();
  EXPECT_TRUE(rig.device.IsSigned());
}

// A device that stops answering in the middle of the read-back: one time-out, one box, and no
// further URB for the rest of the upload.
TEST(LibusbOperations, DeviceThatStopsAnsweringInTheReadBackCostsOneTimeOut) {
  UsbRig rig(DeviceMode::Bootloader, {}, Chip::Pic18F4455);
  DeviceSession files;
  Firmware firmware;
  firmware.Fill(0x0800, PatternBytes(0x100, 9));
  const std::string path = files.WriteHexFile("firmware.hex", firmware);
  rig.DetectAndClearRecording();
  rig.window.SelectTarget(kTargetPic18F4455);
  {
    auto lock = rig.bus.Lock();
    Fault hang = Fault::OnCommand(0x01, 0x3000, FaultKind::NoReply);
    hang.once = false;
    rig.device.AddFault(hang);
  }
  std::size_t submittedAtBox = 0;
  rig.window.onNotice = [&](const std::string&) { submittedAtBox = rig.bus.traffic().submitted; };
  rig.window.dialogAnswers.push_back(path);
  rig.handlers.UploadFirmware();

  EXPECT_EQ(rig.window.notices, (Lines{"Error Code :121"}));
  EXPECT_EQ(rig.window.log.back(), "Flash-Error");
  EXPECT_EQ(rig.bus.traffic().submitted, submittedAtBox);
  auto lock = rig.bus.Lock();
  EXPECT_FALSE(rig.device.IsSigned());
  EXPECT_EQ(rig.device.receivedPackets().back().at(0), 0x01);
}

}  // namespace
}  // namespace vantro::testing
