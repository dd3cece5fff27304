// A termination signal is a close request: during an upload it waits for the upload's end,
// which is signed as usual, and then the window closes. The same signal twice in a row (as
// coreutils timeout sends it, to the program and then to its group) is one request.
#include <signal.h>

#include <QCoreApplication>

#include "tests/support/run_paths.h"
#include "ui/progress_gauge.h"
#include "ui/termination_signals.h"
#include "window_fixture.h"

namespace vantro::testing {
namespace {

TEST_F(WindowTest, ATerminationSignalClosesTheWindowOnceTheUploadHasEnded) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX signals: Windows asks a window to close with WM_CLOSE, not a signal";
#else
  for (const int number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(number);
    device = EmulatedDevice(Chip::Pic18F4550, 4, DeviceMode::Bootloader);
    CreateAndShowWindow();
    const CloseOnTerminationSignals closeOnSignal(*window);
    int rounds = 0;
    bool visibleAfterSignal = false;
    eventsHandled = [&] {
      if (++rounds == 3) {
        raise(number);
        raise(number);
      }
      if (rounds == 10)
        visibleAfterSignal = window->isVisible();
    };
    dialogAnswers.push_back(std::string(VANTRO_SAMPLE_HEX));
    Click("Button45");
    eventsHandled = nullptr;
    // The signal reached the window while the upload ran, and the upload went on to its end.
    EXPECT_GE(rounds, 10);
    EXPECT_TRUE(visibleAfterSignal);
    EXPECT_EQ(LastLogLines(1), std::vector<std::string>{"then press the \"RESET\" button"});
    EXPECT_TRUE(device.IsSigned());
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->isVisible());
  }
#endif
}

}  // namespace
}  // namespace vantro::testing
