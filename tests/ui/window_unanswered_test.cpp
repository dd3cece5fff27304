// The window against a device that stops answering, answers late, or cannot be opened: one
// notice box, then the operation runs to its end without the bus; the next operation talks to
// the device again; and what keeps the device from being opened is shown, also while the log
// is hidden.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/run_paths.h"
#include "ui/progress_gauge.h"
#include "window_fixture.h"

namespace vantro::testing {
namespace {

using Lines = std::vector<std::string>;

constexpr std::uint8_t kReadVersion = 0x00;
constexpr std::uint8_t kReadFlash = 0x01;
constexpr std::uint8_t kEraseFlash = 0x03;
constexpr std::uint8_t kSignFirmware = 0x05;

const Lines kOkLines = {"", "OK", "now remove the jumper (if there is one)",
                        "then press the \"RESET\" button"};

class UnansweredWindowTest : public WindowTest {
 protected:
  // The pipes opened up to each notice box, one entry per box: after the box only the pipes
  // of its own exchange are closed.
  void CountCallsAtNotice() {
    window->hooks().notice = [this](const std::string& text) {
      notices.push_back(text);
      opensAtNotice.push_back(library.openCalls());
    };
  }

  void Upload() {
    dialogAnswers.push_back(std::string(VANTRO_SAMPLE_HEX));
    Click("Button45");
  }

  std::size_t PacketsWith(std::uint8_t command) const {
    const auto& packets = device.receivedPackets();
    return static_cast<std::size_t>(
        std::count_if(packets.begin(), packets.end(),
                      [command](const auto& packet) { return packet.at(0) == command; }));
  }

  std::vector<std::size_t> opensAtNotice;
};

// After "2. Reset" the device runs its signed application, which takes no flash command. The
// upload gets one time-out and one box, then runs to "Flash-Error" without the bus.
TEST_F(UnansweredWindowTest, UploadToApplicationFirmwareAfterResetShowsOneBoxAndFlashError) {
  CreateAndShowWindow();
  Upload();
  ASSERT_EQ(LastLogLines(4), kOkLines);
  Click("Button44");
  // The user clicks again once the device is back on the bus, running its application.
  ASSERT_TRUE(device.backOnBus().has_value());
  device.clock().WaitUntil(*device.backOnBus());
  ASSERT_EQ(device.mode(), DeviceMode::Application);
  CountCallsAtNotice();
  device.ClearRecording();
  const std::size_t endsBefore = library.endOperations();

  Upload();

  EXPECT_EQ(notices, (Lines{"Error Code :121"}));
  // Nothing more went to the device once the box was closed.
  EXPECT_EQ(library.openCalls(), opensAtNotice.at(0));
  EXPECT_EQ(device.receivedPackets().size(), 1u);
  EXPECT_EQ(PacketsWith(kEraseFlash), 1u);
  EXPECT_EQ(PacketsWith(kSignFirmware), 0u);
  EXPECT_EQ(LastLogLines(4), (Lines{"", "check for correctnes", "", "Flash-Error"}));
  EXPECT_FALSE(window->BootGauge->isVisible());
  EXPECT_EQ(SeenControls(),
            (std::vector<std::string>{"StatusBar1", "BootGroupBox", "Label6", "Memo18", "Button44",
                                      "Button45", "TargetRadioGroup", "Button2"}));
  EXPECT_EQ(library.endOperations(), endsBefore + 1);
  EXPECT_TRUE(exceptionBoxes.empty());

  // The next detection talks to the device again and finds the application firmware.
  window->Button1->click();
  EXPECT_EQ(SeenControls(),
            (std::vector<std::string>{"Button3", "StatusBar1", "Button1", "Button2"}));
  EXPECT_EQ(notices.size(), 1u);
}

// Firmware that hangs in the middle of the erase loop, and later answers again.
TEST_F(UnansweredWindowTest, DeviceThatStopsAnsweringWhileErasingAnswersTheNextOperation) {
  CreateAndShowWindow();
  CountCallsAtNotice();
  Fault hang = Fault::OnCommand(kEraseFlash, 0x4000, FaultKind::NoReply);
  hang.once = false;
  device.AddFault(hang);
  device.ClearRecording();

  Upload();

  EXPECT_EQ(notices, (Lines{"Error Code :121"}));
  EXPECT_EQ(library.openCalls(), opensAtNotice.at(0));
  const auto& last = device.receivedPackets().back();
  EXPECT_EQ(last.at(0), kEraseFlash);
  EXPECT_EQ(last.at(3), 0x40);
  EXPECT_EQ(LastLogLines(1), (Lines{"Flash-Error"}));
  EXPECT_FALSE(device.IsSigned());

  // It answers again: detection finds it, and a new upload goes through.
  device.ClearFaults();
  window->Button1->click();
  EXPECT_EQ(LastLogLines(1), (Lines{"-- Bootloader, V. 4"}));
  Upload();
  EXPECT_EQ(LastLogLines(4), kOkLines);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_TRUE(device.IsSigned());
}

// A read-back reply that comes too late stays queued on the device; the next upload must not
// take it for the answer to its first erase.
TEST_F(UnansweredWindowTest, LateReplyDuringVerificationDoesNotReachTheNextUpload) {
  CreateAndShowWindow();
  CountCallsAtNotice();
  device.AddFault(Fault::OnCommand(kReadFlash, 0x5000, FaultKind::TimeOutRead));
  device.ClearRecording();

  Upload();

  EXPECT_EQ(notices, (Lines{"Error Code :121"}));
  EXPECT_EQ(library.openCalls(), opensAtNotice.at(0));
  EXPECT_EQ(PacketsWith(kReadFlash), (0x5000u - 0x0800u) / 16 + 1);
  EXPECT_EQ(LastLogLines(1), (Lines{"Flash-Error"}));
  EXPECT_EQ(device.queuedReplies(), 1u);

  Upload();
  EXPECT_EQ(LastLogLines(4), kOkLines);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_TRUE(device.IsSigned());
}

// The version reply of the first detection comes too late: the box comes before the window,
// and neither the next detection nor the upload after it reads a reply of an earlier packet.
TEST_F(UnansweredWindowTest, LateReplyDuringDetectionDoesNotReachTheNextExchanges) {
  device.AddFault(Fault::OnCommand(kReadVersion, std::nullopt, FaultKind::TimeOutRead));
  CreateWindow();
  EXPECT_EQ(notices, (Lines{"Error Code :121"}));
  EXPECT_EQ(windowShownAtNotice, (std::vector<bool>{false}));
  ShowWindow();
  EXPECT_EQ(SeenControls(), (std::vector<std::string>{"StatusBar1", "Button1", "Button2"}));

  Click("Button1");
  EXPECT_EQ(LastLogLines(1), (Lines{"-- Bootloader, V. 4"}));
  EXPECT_EQ(device.queuedReplies(), 0u);
  Upload();
  EXPECT_EQ(LastLogLines(4), kOkLines);
  EXPECT_EQ(notices.size(), 1u);
}

// Why the device cannot be opened is shown in a box, since the log lies in the hidden group
// box: once per detection, and not at all when the device can be opened.
struct RefusalCase {
  const char* name;
  void (*refuse)(EmulatedLibrary&, bool);
  OpenFailure failure;
  std::string logLine;
  std::string notice;
};

TEST_F(UnansweredWindowTest, RefusedOpenIsShownOncePerDetection) {
  const RefusalCase cases[] = {
      {"no permission", [](EmulatedLibrary& l, bool on) { l.SetAccessDenied(on); },
       OpenFailure::AccessDenied, "## no permission to open the USB device",
       "No permission to open the USB device 04D8:FF0B. Install the udev rule (see the README) "
       "and plug the device in again."},
      {"held by another program",
       [](EmulatedLibrary& l, bool on) { l.SetOpenFailure(on ? ERROR_BUSY : ERROR_SUCCESS); },
       OpenFailure::Busy, "## the USB device is in use by another program",
       "The USB device 04D8:FF0B is in use by another program. Close that program and try "
       "again."},
      {"no WinUSB driver",
       [](EmulatedLibrary& l, bool on) {
         l.SetOpenFailure(on ? ERROR_NOT_SUPPORTED : ERROR_SUCCESS);
       },
       OpenFailure::NoDriver, "## the USB device has no WinUSB driver",
       "The USB device 04D8:FF0B is not bound to the WinUSB driver. Bind it with Zadig (WinUSB) or "
       "install the driver that comes with Vantro, then plug the device in again. This replaces "
       "the driver that another program may use for this device."},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    notices.clear();
    windowShownAtNotice.clear();
    c.refuse(library, true);
    CreateWindow();
    EXPECT_EQ(notices, (Lines{c.notice}));
    EXPECT_EQ(windowShownAtNotice, (std::vector<bool>{false}));
    ShowWindow();
    EXPECT_EQ(SeenControls(), (std::vector<std::string>{"StatusBar1", "Button1", "Button2"}));
    EXPECT_EQ(LogLines(), LogAfterInitialLines({"", c.logLine}));
    EXPECT_EQ(window->session().link.lastFailure().open, c.failure);

    Click("Button1");
    EXPECT_EQ(notices, (Lines{c.notice, c.notice}));
    EXPECT_EQ(LastLogLines(2), (Lines{c.logLine, c.logLine}));

    // Granted: no box, and the bootloader is found.
    c.refuse(library, false);
    Click("Button1");
    EXPECT_EQ(notices.size(), 2u);
    EXPECT_EQ(LastLogLines(1), (Lines{"-- Bootloader, V. 4"}));
    window.reset();
  }
}

TEST_F(UnansweredWindowTest, NoBoxWhenTheDeviceOpens) {
  CreateAndShowWindow();
  window->Button1->click();
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(LastLogLines(2), (Lines{"-- Bootloader, V. 4", "-- Bootloader, V. 4"}));
}

// Every handler ends its operation at the library, FormCreate's detection included.
TEST_F(UnansweredWindowTest, EveryHandlerEndsItsOperation) {
  CreateWindow();
  EXPECT_EQ(library.endOperations(), 1u);
  ShowWindow();
  Click("Button44");
  EXPECT_EQ(library.endOperations(), 2u);
  dialogAnswers.push_back(std::nullopt);
  Click("Button45");
  EXPECT_EQ(library.endOperations(), 3u);
  window->Button1->click();
  EXPECT_EQ(library.endOperations(), 4u);
}

}  // namespace
}  // namespace vantro::testing
