// The window driven like a user would: start states, detection, a whole upload against the
// emulated device, a failing load, reset, hand-over, and the end of the program.
#include <unistd.h>
#include <QGuiApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "image/hex_reader.h"
#include "tests/support/run_paths.h"
#include "ui/program.h"
#include "ui/progress_gauge.h"
#include "window_fixture.h"

namespace vantro::testing {
namespace {

using Lines = std::vector<std::string>;

// Drives the real window with clicks at points of the window and checks the log, the boxes, the
// visible controls and the packets that reached the emulated device. Creating the window already
// runs a detection, so tests set up the device and its faults first, and clear the packet
// recording before the click they examine. File dialogs are answered from a queue filled in
// advance, and waits pass on the device's virtual clock. The last test leaves the fixture's window
// out and runs the whole program instead.
const std::vector<std::string> kBootloaderState = {"StatusBar1",       "BootGroupBox", "Label6",
                                                   "Memo18",           "Button44",     "Button45",
                                                   "TargetRadioGroup", "Button2"};

struct StartCase {
  const char* name;
  std::optional<DeviceMode> mode;  // nothing: no device attached
  std::uint8_t version;
  std::vector<std::string> seen;
  Lines log;
  int target;
};

TEST_F(WindowTest, StartShowsWhatTheFirstDetectionFound) {
  const StartCase cases[] = {
      {"no device",
       std::nullopt,
       4,
       {"StatusBar1", "Button1", "Button2"},
       LogAfterInitialLines({"", "##  NO device detected!"}),
       0},
      {"bootloader", DeviceMode::Bootloader, 4, kBootloaderState,
       LogAfterInitialLines({"", "-- Bootloader, V. 4"}), 0},
      {"bootloader version 5", DeviceMode::Bootloader, 5, kBootloaderState,
       LogAfterInitialLines({"", "-- Bootloader, V. 5"}), 1},
      {"application firmware",
       DeviceMode::Application,
       4,
       {"Button3", "StatusBar1", "Button1", "Button2"},
       LogAfterInitialLines({""}),
       0},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigns to the fixture's device instead of making another one, because the library was built
    // over that object. The mode given for a case without a device has no effect, since it is
    // detached next.
    device = EmulatedDevice(Chip::Pic18F4550, c.version, c.mode.value_or(DeviceMode::Bootloader));
    if (!c.mode)
      device.Detach();
    CreateWindow();
    // From the second round on, the new window is built before the assignment destroys the old
    // one, so this also shows that the old window's end leaves the pointer to the new one alone.
    EXPECT_EQ(bootloader, window.get());
    EXPECT_FALSE(window->isVisible());  // FormCreate ran before the first show
    ShowWindow();
    EXPECT_EQ(SeenControls(), c.seen);
    EXPECT_EQ(LogLines(), c.log);
    EXPECT_EQ(window->SelectedTarget(), c.target);
    EXPECT_TRUE(window->StatusText(0).isEmpty());
    EXPECT_EQ(window->StatusText(1).toStdString(),
              c.mode ? "" : "no device found: plug it in, press Detect Bootloader");
  }
}

TEST_F(WindowTest, DetectionWithoutADeviceSaysSoInTheStatusBarUntilOneIsFound) {
  const std::string noDevice = "no device found: plug it in, press Detect Bootloader";
  device.Detach();
  CreateAndShowWindow();
  auto* panel1 = Control<QLabel>("StatusBar1Panel1");
  ASSERT_NE(panel1, nullptr);
  EXPECT_EQ(panel1->text().toStdString(), noDevice);
  // It fits the panel: the window keeps its size and the text is not cut. (The widths are
  // those of Linux's fonts; wine's are others.)
#ifndef _WIN32
  EXPECT_EQ(window->size(), QSize(569, 286));
  EXPECT_LE(panel1->sizeHint().width(), panel1->width());
  EXPECT_LE(window->minimumSizeHint().width(), 569);
#endif

  // Again without a device: the same text, one more log line, and never a box.
  Click("Button1");
  EXPECT_EQ(panel1->text().toStdString(), noDevice);
  EXPECT_EQ(LogLines(),
            LogAfterInitialLines({"", "##  NO device detected!", "##  NO device detected!"}));
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(exceptionBoxes.empty());

  // A device that answers (here application firmware) takes the text away.
  device.Attach(DeviceMode::Application);
  Click("Button1");
  EXPECT_EQ(panel1->text().toStdString(), "");
#ifndef _WIN32
  EXPECT_EQ(window->size(), QSize(569, 286));
#endif

  // Another text in the panel is no business of detection.
  device.Attach(DeviceMode::Bootloader);
  window->SetStatusText(kLoadErrorPanel, "!! file load ERROR !!");
  Click("Button1");
  EXPECT_EQ(panel1->text().toStdString(), "!! file load ERROR !!");
}

TEST_F(WindowTest, DetectingAgainAfterTheBootloaderWasAttached) {
  device.Detach();
  CreateAndShowWindow();
  Click("Button1");
  EXPECT_EQ(LogLines(),
            LogAfterInitialLines({"", "##  NO device detected!", "##  NO device detected!"}));
  EXPECT_EQ(SeenControls(), (std::vector<std::string>{"StatusBar1", "Button1", "Button2"}));

  device.Attach(DeviceMode::Bootloader);
  Click("Button1");
  EXPECT_EQ(LogLines(), LogAfterInitialLines({"", "##  NO device detected!",
                                              "##  NO device detected!", "-- Bootloader, V. 4"}));
  EXPECT_EQ(SeenControls(), kBootloaderState);
}

TEST_F(WindowTest, NoticeOfTheFirstDetectionComesBeforeTheWindow) {
  // Exchange 0 is the first one of all, and the detection inside CreateWindow makes it. The fault
  // must therefore be in place before the window is built.
  device.AddFault(Fault::AtExchange(0, FaultKind::StallWrite));
  CreateWindow();
  EXPECT_EQ(notices, (Lines{"Error Code :31"}));
  EXPECT_EQ(windowShownAtNotice, (std::vector<bool>{false}));
  ShowWindow();
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(exceptionBoxes.empty());
}

// Follows what the gauge paints, and whether an event was processed while it was painted.
struct GaugeWatch {
  explicit GaugeWatch(ProgressGauge* gauge) {
    // The callback keeps a pointer to this object, so a watch must not be copied or moved while
    // the gauge can still paint.
    gauge->onPainted = [this](int progress, QColor colour) {
      painted.emplace_back(progress, colour);
    };
  }
  std::vector<std::pair<int, QColor>> painted;
};

// Blue while writing, rising to 100; then green (or red from a difference on) while verifying.
// Offscreen, every paint is one that the gauge asked for, so each shows a new percentage; a real
// window system may also ask for a paint again at any time (an exposure), with the same one.
void ExpectPaintedProgress(const std::vector<std::pair<int, QColor>>& painted, bool difference) {
  ASSERT_FALSE(painted.empty());
  EXPECT_EQ(painted.front(), std::make_pair(6, QColor(0, 0, 255)));
  const bool onlyOwnPaints = QGuiApplication::platformName() == QStringLiteral("offscreen");
  std::size_t i = 0;
  int last = 0;
  for (; i < painted.size() && painted[i].second == QColor(0, 0, 255); ++i) {
    if (onlyOwnPaints) {
      EXPECT_GT(painted[i].first, last);
    } else {
      EXPECT_GE(painted[i].first, last);
    }
    last = painted[i].first;
  }
  EXPECT_EQ(last, 100);
  ASSERT_LT(i, painted.size());
  EXPECT_EQ(painted[i], std::make_pair(6, QColor(0, 128, 0)));
  bool red = false;
  for (; i < painted.size(); ++i) {
    red = red || painted[i].second == QColor(255, 0, 0);
    EXPECT_EQ(painted[i].second, red ? QColor(255, 0, 0) : QColor(0, 128, 0));
  }
  EXPECT_EQ(red, difference);
  EXPECT_EQ(painted.back().first, 100);
}

TEST_F(WindowTest, UploadFromTheWindowVerifiesSignsAndResets) {
  CreateAndShowWindow();
  GaugeWatch watch(window->BootGauge);
  dialogAnswers.push_back(std::string(VANTRO_SAMPLE_HEX));
  // Drops the packets of the first detection, so that the count below covers the upload alone.
  device.ClearRecording();

  Click("Button45");

  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].filter, "*.hex");
  EXPECT_EQ(dialogs[0].title, "load HEX-File");
  EXPECT_EQ(dialogs[0].fileName, "*.hex");
  EXPECT_TRUE(exceptionBoxes.empty());
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(LastLogLines(4), (Lines{"", "OK", "now remove the jumper (if there is one)",
                                    "then press the \"RESET\" button"}));
  EXPECT_FALSE(window->BootGauge->isVisible());
  EXPECT_EQ(window->StatusText(0), QStringLiteral("blink-demo.hex"));
  EXPECT_EQ(window->StatusText(1), QString());
  EXPECT_EQ(SeenControls(), kBootloaderState);
  // The gauge was painted as the upload went on.
  ExpectPaintedProgress(watch.painted, false);

  // The chip holds the image over the whole application area, and the firmware is signed.
  const TPIC& image = window->session().PicImage;
  for (std::uint32_t address = 0x0800; address <= 0x7FFF; ++address) {
    // Compares the low byte of each image entry and stops at the first difference, instead of
    // reporting up to 30720 of them.
    ASSERT_EQ(device.FlashByte(address), image.Flash[address] & 0xFF) << address;
  }
  EXPECT_EQ(device.FlashByte(0x0800), 0x10);  // GOTO at the reset vector of the sample
  EXPECT_TRUE(device.IsSigned());
  // The area from 0x0800 to 0x7FFF holds 30720 bytes, which is 480 times 64 and 1920 times 16. The
  // whole upload comes to 4321 packets.
  EXPECT_EQ(device.receivedPackets().size(), 480u + 1920u + 1920u + 1u);

  device.ClearRecording();
  Click("Button44");
  EXPECT_EQ(LastLogLines(4), (Lines{"then press the \"RESET\" button", "", " ", "finished"}));
  EXPECT_EQ(device.receivedPackets(), (std::vector<std::vector<std::uint8_t>>{{0xFF}}));
  // Without a time for the return to the bus there is nothing to wait for, and reading the empty
  // optional would be undefined.
  ASSERT_TRUE(device.backOnBus().has_value());
  device.clock().WaitUntil(*device.backOnBus());
  EXPECT_EQ(device.mode(), DeviceMode::Application);  // signed firmware starts after a reset
  // The reset runs no detection, so the window still shows the bootloader's functions although the
  // device now runs its application.
  EXPECT_EQ(SeenControls(), kBootloaderState);
}

TEST_F(WindowTest, DifferenceInTheReadBackTurnsTheGaugeRed) {
  CreateAndShowWindow();
  GaugeWatch watch(window->BootGauge);
  // The address lies 14336 of 30720 bytes into the area, about 47 percent. The gauge is therefore
  // painted green first, as ExpectPaintedProgress requires, and turns red later.
  device.AddFault(Fault::OnCommand(0x01, 0x4000, FaultKind::ChangedByte));
  dialogAnswers.push_back(std::string(VANTRO_SAMPLE_HEX));
  Click("Button45");
  EXPECT_EQ(LastLogLines(2), (Lines{"", "Flash-Error"}));
  EXPECT_FALSE(device.IsSigned());
  ExpectPaintedProgress(watch.painted, true);
}

TEST_F(WindowTest, MalformedFileEndsInTheExceptionBoxAndTheWindowStaysUsable) {
  // A folder of this process's own, so that test runs side by side do not share the file.
  const auto folder =
      std::filesystem::temp_directory_path() / ("vantro-ui-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto path = folder / "vantro-ui-malformed.hex";
  {
    // The inner block closes the file, so its text is on disk before the upload reads it. Binary
    // mode keeps the line ends exactly as written.
    std::ofstream file(path, std::ios::binary);
    // The first data record has a G where a hex digit belongs, while the records around it are
    // well formed.
    file << ":020000040000FA\r\n:10080000G0EF04F0FFFFFFFF1100FFFFFFFFFFFF5C\r\n:00000001FF\r\n";
  }
  CreateAndShowWindow();
  device.ClearRecording();
  dialogAnswers.push_back(path.string());
  Click("Button45");

  EXPECT_EQ(exceptionBoxes, (Lines{"Fehler bei Bereichsprüfung"}));
  // The whole file is read before the first exchange, so a bad record leaves the chip untouched.
  EXPECT_TRUE(device.receivedPackets().empty());
  EXPECT_FALSE(window->BootGauge->isVisible());
  EXPECT_EQ(window->StatusText(0), QStringLiteral("vantro-ui-malformed.hex"));  // not undone
  EXPECT_EQ(SeenControls(), kBootloaderState);

  // The window goes on: a reset, then an upload of a good file.
  Click("Button44");
  EXPECT_EQ(LastLogLines(3), (Lines{"", " ", "finished"}));
  // The reset took the device off the bus, so it is attached again in bootloader mode for the
  // second upload.
  device.Attach(DeviceMode::Bootloader);
  dialogAnswers.push_back(std::string(VANTRO_SAMPLE_HEX));
  Click("Button45");
  // Still the one box of the malformed file; the good upload added none.
  EXPECT_EQ(exceptionBoxes.size(), 1u);
  EXPECT_EQ(LastLogLines(4).at(1), "OK");
  std::filesystem::remove_all(folder);
}

TEST_F(WindowTest, MissingFileNoticeFollowsTheLinesBeforeItAndPrecedesTheLinesAfterIt) {
  const std::string path =
      (std::filesystem::temp_directory_path() / "vantro-ui-no-such-file.hex").string();
  CreateAndShowWindow();
  Lines logAtNotice;
  QString errorPanelAtNotice;
  // Replaces the fixture's hook, so it has to record the notice itself. It also takes a copy of
  // the log and the error panel at the moment the box appears, which shows what was written before
  // it.
  window->hooks().notice = [&](const std::string& text) {
    notices.push_back(text);
    logAtNotice = LogLines();
    errorPanelAtNotice = window->StatusText(1);
  };
  dialogAnswers.push_back(path);
  device.ClearRecording();
  Click("Button45");

  EXPECT_EQ(notices, (Lines{"HEX-File  " + path + "  nicht gefunden"}));
  EXPECT_EQ(errorPanelAtNotice, QStringLiteral("!! file load ERROR !!"));
  const Lines before = LogAfterInitialLines(
      {"", "-- Bootloader, V. 4", "", "HEX-file-name : vantro-ui-no-such-file.hex"});
  EXPECT_EQ(logAtNotice, before);
  Lines after = before;
  // Exactly one line may follow once the box is closed.
  after.push_back("## HEX-file  vantro-ui-no-such-file.hex don't exists");
  EXPECT_EQ(LogLines(), after);
  EXPECT_TRUE(device.receivedPackets().empty());
  EXPECT_TRUE(exceptionBoxes.empty());
}

TEST_F(WindowTest, ActivateBootloaderHandsOverWaitsAndDetectionThenFindsTheBootloader) {
  device = EmulatedDevice(Chip::Pic18F4550, 4, DeviceMode::Application);
  CreateAndShowWindow();
  ASSERT_EQ(SeenControls(),
            (std::vector<std::string>{"Button3", "StatusBar1", "Button1", "Button2"}));
  std::vector<bool> enabledDuringWait;
  // Set only after the window exists, so that it sees the events handled during the hand-over and
  // none from creation.
  eventsHandled = [&] { enabledDuringWait.push_back(window->Button3->isEnabled()); };
  device.ClearRecording();
  const Lines logBefore = LogLines();
  const DeviceDuration start = device.clock().Now();

  Click("Button3");

  // The two exchanges (2 ms and 1 ms), then the 2000 ms wait on the device's clock, with
  // Button3 disabled wherever the window handled its events.
  EXPECT_EQ(device.clock().Now() - start, std::chrono::milliseconds(2003));
  // An empty list would also give a count of 0 below, so at least one handling of events must have
  // been seen.
  ASSERT_FALSE(enabledDuringWait.empty());
  EXPECT_EQ(std::count(enabledDuringWait.begin(), enabledDuringWait.end(), true), 0);
  EXPECT_TRUE(window->Button3->isEnabled());
  const std::vector<std::uint8_t> handOver = {0x5A, 0x02, 0xFE, 0xFF, 0, 0, 0, 0,
                                              0,    0,    0,    0,    0, 0, 0, 0};
  // The second packet is the same single byte that Button44 sends for a reset.
  EXPECT_EQ(device.receivedPackets(), (std::vector<std::vector<std::uint8_t>>{handOver, {0xFF}}));
  EXPECT_EQ(device.mode(), DeviceMode::Bootloader);
  // The hand-over neither logs nor detects. The window therefore looks as before, although the
  // device is already in bootloader mode, until Button1 is clicked.
  EXPECT_EQ(LogLines(), logBefore);
  EXPECT_EQ(SeenControls(),
            (std::vector<std::string>{"Button3", "StatusBar1", "Button1", "Button2"}));

  Click("Button1");
  EXPECT_EQ(LastLogLines(1), (Lines{"-- Bootloader, V. 4"}));
  EXPECT_EQ(SeenControls(), kBootloaderState);
  EXPECT_TRUE(window->Button3->isVisible());  // beneath the group box, never hidden again
}

TEST_F(WindowTest, ClosingInAnyWayEndsTheProgramWithExitCodeZero) {
  struct CloseCase {
    const char* name;
    std::function<void()> close;
  };
  const CloseCase cases[] = {
      {"End button",
       [] {
         QWidget* end = bootloader->Button2;
         // Button2 is a direct child of the window, so its geometry is already in window
         // coordinates and needs no mapping.
         QTest::mouseClick(bootloader->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                           end->geometry().center());
       }},
      {"close box", [] { bootloader->windowHandle()->close(); }},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool shownWhenClosed = false;
    // Queued before the program starts, because RunVantro does not return until the window is
    // closed. The timer fires once the event loop runs, and the locals it refers to outlive that
    // call.
    QTimer::singleShot(0, qApp, [&] {
      ASSERT_NE(bootloader, nullptr);
      shownWhenClosed = bootloader->isVisible();
      c.close();
    });
    EXPECT_EQ(RunVantro(*qApp, library), 0);
    EXPECT_TRUE(shownWhenClosed);
    // The program must clear the global pointer when it ends; the next round checks that pointer
    // again for its own window.
    EXPECT_EQ(bootloader, nullptr);
  }
}

}  // namespace
}  // namespace vantro::testing
