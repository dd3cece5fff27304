// "2. Reset" and "Activate Bootloader" against the emulated device: the packets, the log lines,
// Button3 and the wait, with and without a device and after an upload.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/window_session.h"

namespace vantro::testing {
namespace {

using std::chrono::milliseconds;

const Lines kFinished = {"", " ", "finished"};
const Bytes kReset = {0xFF};

class ResetTest : public WindowSessionTest {};

TEST_F(ResetTest, SendsOneByteAndClosesTheOperationInTheLog) {
  DetectAndClearRecording();
  window.log.clear();
  handlers.ResetDevice();
  EXPECT_EQ(device.receivedPackets(), std::vector<Bytes>{kReset});
  EXPECT_EQ(window.log, kFinished);
  EXPECT_TRUE(window.notices.empty());
  // The device restarted; the window still shows what detection found.
  EXPECT_EQ(device.generation(), 1u);
  EXPECT_TRUE(session.detection.bootloaderFound);
  EXPECT_TRUE(window.bootGroupBoxVisible);
}

TEST_F(ResetTest, LinesAreWrittenAlsoWithoutADevice) {
  // Gone since detection: the pipes do not open.
  DetectAndClearRecording();
  device.Detach();
  window.log.clear();
  handlers.ResetDevice();
  EXPECT_EQ(window.log, kFinished);

  // Not found by detection: nothing is even tried.
  handlers.CheckForUsbKolvat();
  window.log.clear();
  const std::size_t calls = library.libraryCalls();
  handlers.ResetDevice();
  EXPECT_EQ(window.log, kFinished);
  EXPECT_EQ(library.libraryCalls(), calls);
  EXPECT_TRUE(device.receivedPackets().empty());
}

TEST_F(ResetTest, SignedUploadStartsTheApplicationOnReset) {
  DetectAndClearRecording();
  Firmware firmware;
  firmware.Fill(0x0800, PatternBytes(0x100, 21));
  Upload(WriteHexFile("firmware.hex", firmware));
  ASSERT_TRUE(device.IsSigned());
  handlers.ResetDevice();
  EXPECT_EQ(device.mode(), DeviceMode::Detached);  // away until re-enumerated
  WaitUntilBackOnBus();
  EXPECT_EQ(device.mode(), DeviceMode::Application);
}

class HandOverTest : public WindowSessionTest {
 protected:
  HandOverTest() : WindowSessionTest(Chip::Pic18F4550, 4, DeviceMode::Application) {
    // What the window and the device look like when the wait begins.
    window.onWait = [this](milliseconds duration) {
      packetsAtSleep = device.receivedPackets().size();
      enabledAtSleep = window.button3Enabled;
      device.clock().Wait(duration);
    };
  }

  // Button3 disabled, the two packets, the wait, Button3 enabled again; no log line.
  void ExpectHandOver(const Bytes& activate) {
    window.log.clear();
    window.events.clear();
    handlers.HandOverToBootloader();
    EXPECT_EQ(device.receivedPackets(), (std::vector<Bytes>{activate, kReset}));
    EXPECT_EQ(window.waits, std::vector<milliseconds>{milliseconds(2000)});
    EXPECT_EQ(packetsAtSleep, 2u);
    EXPECT_FALSE(enabledAtSleep);
    EXPECT_EQ(window.events, (Lines{"button3:disabled", "button3:enabled"}));
    EXPECT_TRUE(window.log.empty());
    EXPECT_TRUE(window.button3Visible);
  }

  std::size_t packetsAtSleep = 0;
  bool enabledAtSleep = true;
};

TEST_F(HandOverTest, FirstPacketsOfTheRunCarryTwelveZeroBytes) {
  DetectAndClearRecording();
  ASSERT_TRUE(window.button3Visible);
  Bytes activate(16, 0x00);
  activate[0] = 0x5A;
  activate[1] = 0x02;
  activate[2] = 0xFE;
  activate[3] = 0xFF;
  ExpectHandOver(activate);
  EXPECT_EQ(device.mode(), DeviceMode::Bootloader);
  EXPECT_FALSE(session.detection.bootloaderFound);  // until the user detects again
}

TEST_F(HandOverTest, AfterAnUploadCarriesTheBytesItsLastPacketsLeft) {
  // Hand over, upload and sign, reset into the application, detect it again.
  DetectAndClearRecording();
  handlers.HandOverToBootloader();
  handlers.CheckForUsbKolvat();
  ASSERT_TRUE(session.detection.bootloaderFound);
  Firmware firmware;
  firmware.Fill(0x0800, PatternBytes(0x7800, 22));
  Upload(WriteHexFile("firmware.hex", firmware));
  ASSERT_TRUE(device.IsSigned());
  handlers.ResetDevice();
  WaitUntilBackOnBus();
  DetectAndClearRecording();
  ASSERT_EQ(device.mode(), DeviceMode::Application);
  window.waits.clear();

  // Bytes 4 to 6 from the signature packet (upper address byte, two data bytes), 7 to 15
  // from the data of the last write, which covered 0x7FF0..0x7FFF.
  Bytes activate = {0x5A, 0x02, 0xFE, 0xFF, 0x00, 0x00, 0x00};
  for (std::uint32_t address = 0x7FF2; address <= 0x7FFA; ++address) {
    activate.push_back(firmware.Expected(address));
  }
  ExpectHandOver(activate);
  EXPECT_EQ(device.mode(), DeviceMode::Bootloader);
}

TEST_F(HandOverTest, ResetFollowsAlsoWhenTheHandOverIsNotAnswered) {
  device.Attach(DeviceMode::Bootloader);  // the bootloader does not take ActivateBootloader
  DetectAndClearRecording();
  Bytes activate(16, 0x00);
  activate[0] = 0x5A;
  activate[1] = 0x02;
  activate[2] = 0xFE;
  activate[3] = 0xFF;
  handlers.HandOverToBootloader();
  EXPECT_EQ(device.receivedPackets(), (std::vector<Bytes>{activate, kReset}));
  EXPECT_EQ(window.notices, Lines{"Error Code :121"});
  EXPECT_EQ(window.waits, std::vector<milliseconds>{milliseconds(2000)});
  EXPECT_TRUE(window.button3Enabled);
}

TEST_F(HandOverTest, WithoutADeviceOnlyWaits) {
  device.Detach();
  handlers.CheckForUsbKolvat();
  window.log.clear();
  window.events.clear();
  const std::size_t calls = library.libraryCalls();
  handlers.HandOverToBootloader();
  EXPECT_EQ(library.libraryCalls(), calls);
  EXPECT_EQ(window.waits, std::vector<milliseconds>{milliseconds(2000)});
  EXPECT_FALSE(enabledAtSleep);
  EXPECT_EQ(window.events, (Lines{"button3:disabled", "button3:enabled"}));
  EXPECT_TRUE(window.log.empty());
}

}  // namespace
}  // namespace vantro::testing
