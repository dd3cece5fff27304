// The window while an operation runs on the device's time: it handles its events often enough
// in device time through detection, hand-over, upload and reset, its log and gauge reach the
// screen as the upload goes on, and a click or a close request made meanwhile waits for the
// end of the operation.
#include <QCoreApplication>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/run_paths.h"
#include "ui/progress_gauge.h"
#include "window_fixture.h"

namespace vantro::testing {
namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

bool Contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The device time of every point where the window handled its events during one click, with
// the click's start and end.
struct Timeline {
  std::vector<DeviceDuration> points;

  DeviceDuration LargestGap() const {
    DeviceDuration largest{};
    for (std::size_t i = 1; i < points.size(); ++i)
      largest = std::max(largest, points[i] - points[i - 1]);
    return largest;
  }
};

TEST_F(WindowTest, HandlesItsEventsAtLeastEvery50MsOfDeviceTimeThroughAWholeRun) {
  device = EmulatedDevice(Chip::Pic18F4550, 4, DeviceMode::Application);
  dialogAnswers.push_back(std::string(VANTRO_SAMPLE_HEX));
  CreateAndShowWindow();
  Timeline* current = nullptr;
  bool logSeenDuringUpload = false;
  int gaugePaintsDuringUpload = 0;
  eventsHandled = [&] {
    ASSERT_NE(current, nullptr);
    current->points.push_back(device.clock().Now());
  };
  window->BootGauge->onPainted = [&](int, QColor) {
    if (window->operationRunning())
      ++gaugePaintsDuringUpload;
  };
  const auto run = [&](const char* button) {
    Timeline timeline;
    current = &timeline;
    timeline.points.push_back(device.clock().Now());
    Click(button);
    timeline.points.push_back(device.clock().Now());
    current = nullptr;
    return timeline;
  };

  const Timeline applicationFound = run("Button1");
  const Timeline handOver = run("Button3");
  const Timeline bootloaderFound = run("Button1");
  ASSERT_TRUE(window->session().detection.bootloaderFound);
  eventsHandled = [&] {
    current->points.push_back(device.clock().Now());
    // The lines of the upload's start are in the log while it writes.
    logSeenDuringUpload =
        logSeenDuringUpload || Contains(LogLines(), "start to flash the control PIC");
  };
  const Timeline upload = run("Button45");
  const Timeline reset = run("Button44");

  EXPECT_EQ(LastLogLines(3), (Lines{"", " ", "finished"}));
  EXPECT_TRUE(Contains(LogLines(), "OK"));
  EXPECT_TRUE(logSeenDuringUpload);
  EXPECT_GE(gaugePaintsDuringUpload, 2 * 94);  // blue 6..100, green 6..100
  EXPECT_TRUE(exceptionBoxes.empty());
  EXPECT_TRUE(notices.empty());

  const milliseconds limit(50);
  for (const auto& [name, timeline] :
       {std::pair{"detection of the application", applicationFound},
        std::pair{"hand-over", handOver}, std::pair{"detection of the bootloader", bootloaderFound},
        std::pair{"upload", upload}, std::pair{"reset", reset}}) {
    SCOPED_TRACE(name);
    EXPECT_LE(timeline.LargestGap(), limit);
  }
  // The hand-over waits 2000 ms, the upload takes seconds: both handled events all along.
  EXPECT_GE(handOver.points.back() - handOver.points.front(), milliseconds(2000));
  EXPECT_GE(handOver.points.size(), 2000u / 50);
  EXPECT_GE(upload.points.back() - upload.points.front(), std::chrono::seconds(9));
  EXPECT_GE(upload.points.size(), 480u + 1920u);  // every gauge update
}

TEST_F(WindowTest, ClickAndCloseDuringAnUploadWaitUntilItHasEnded) {
  CreateAndShowWindow();
  dialogAnswers.push_back(std::string(VANTRO_SAMPLE_HEX));
  device.ClearRecording();
  // Closing the last window would end the test program's event loop.
  QGuiApplication::setQuitOnLastWindowClosed(false);

  std::size_t points = 0;
  std::size_t packetsAtClick = 0;
  std::size_t packetsAfterClick = 0;
  bool visibleAfterClose = false;
  bool runningAfterClose = false;
  eventsHandled = [&] {
    ++points;
    if (points == 100) {
      // A click on "2. Reset" and a close from the title bar, both delivered inside the
      // window's event handling, a few hundred exchanges into the writing.
      packetsAtClick = device.receivedPackets().size();
      Click("Button44");
      window->windowHandle()->close();
      visibleAfterClose = window->isVisible();
      runningAfterClose = window->operationRunning();
    }
    if (points == 101)
      packetsAfterClick = device.receivedPackets().size();
  };
  Click("Button45");
  QGuiApplication::setQuitOnLastWindowClosed(true);

  // Nothing happened at the click and the close: the upload went on.
  EXPECT_TRUE(visibleAfterClose);
  EXPECT_TRUE(runningAfterClose);
  ASSERT_GT(packetsAtClick, 0u);
  EXPECT_GT(packetsAfterClick, packetsAtClick);
  // The upload ran to its end, then the reset, then the window closed.
  const auto& packets = device.receivedPackets();
  ASSERT_EQ(packets.size(), 480u + 1920u + 1920u + 1u + 1u);
  EXPECT_EQ(packets[packets.size() - 2].front(), 0x05);  // the signature ends the upload
  EXPECT_EQ(packets.back(), (std::vector<std::uint8_t>{0xFF}));
  EXPECT_EQ(LastLogLines(7), (Lines{"", "OK", "now remove the jumper (if there is one)",
                                    "then press the \"RESET\" button", "", " ", "finished"}));
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->operationRunning());
}

TEST_F(WindowTest, CloseRequestDropsTheClicksQueuedAfterIt) {
  CreateAndShowWindow();
  dialogAnswers.push_back(std::string(VANTRO_SAMPLE_HEX));
  device.ClearRecording();
  QGuiApplication::setQuitOnLastWindowClosed(false);
  std::size_t points = 0;
  eventsHandled = [&] {
    if (++points == 100) {
      window->windowHandle()->close();
      Click("Button44");  // reaches a window that is closing: never runs
    }
  };
  Click("Button45");
  QGuiApplication::setQuitOnLastWindowClosed(true);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(device.receivedPackets().back().front(), 0x05);
  EXPECT_EQ(LastLogLines(1), (Lines{"then press the \"RESET\" button"}));
}

}  // namespace
}  // namespace vantro::testing
