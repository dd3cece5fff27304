// vantro-screenshot: opens the window over the emulated PIC18F4550 on a real-time clock,
// uploads a HEX file through it and saves pictures of the window at three moments: at start
// (bootloader found), halfway through the upload, and after it. It reports how long the upload
// took on the wall clock and in the device's time model. Usage: vantro-screenshot OUTPUT-DIR
// HEX-FILE
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <chrono>
#include <cstdio>

#include "core/device_clock.h"
#include "emulator/emulated_device.h"
#include "emulator/emulated_library.h"
#include "ui/bootloader_window.h"
#include "ui/program.h"

namespace {

// Lets the window system map and paint the window.
void Settle(int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

// What the display shows of the window: the picture the user sees.
bool Save(QWidget& window, const QString& path) {
  const bool saved = window.screen()->grabWindow(window.winId()).save(path, "PNG");
  std::fprintf(stderr, "%s %s\n", saved ? "wrote" : "could not write", qPrintable(path));
  return saved;
}

double Seconds(vantro::DeviceDuration duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  vantro::PrepareApplication(application);
  const QStringList arguments = QApplication::arguments();
  if (arguments.size() != 3) {
    std::fprintf(stderr, "usage: vantro-screenshot OUTPUT-DIR HEX-FILE\n");
    return 2;
  }
  const QDir output(arguments.at(1));
  const std::string hexFile = QDir(arguments.at(2)).absolutePath().toStdString();

  vantro::EmulatedDevice device(vantro::Chip::Pic18F4550, 4, vantro::DeviceMode::Bootloader);
  vantro::RealTimeClock clock;
  device.UseClock(clock);
  vantro::EmulatedLibrary library(device);

  // The same upload on a counting clock first: how long the model says it takes.
  vantro::EmulatedDevice modelDevice(vantro::Chip::Pic18F4550, 4, vantro::DeviceMode::Bootloader);
  vantro::EmulatedLibrary modelLibrary(modelDevice);

  vantro::WindowHooks hooks;
  hooks.openDialog = [&](const vantro::OpenDialogSettings&) { return hexFile; };
  hooks.notice = [](const std::string& text) {
    std::fprintf(stderr, "notice: %s\n", text.c_str());
  };
  hooks.exceptionBox = [](const std::string& text) {
    std::fprintf(stderr, "exception box: %s\n", text.c_str());
  };
  vantro::DeviceDuration modelTime{};
  {
    vantro::Tbootloader model(modelLibrary, modelDevice.clock(), hooks);
    const vantro::DeviceDuration start = modelDevice.clock().Now();
    model.Button45->click();
    modelTime = modelDevice.clock().Now() - start;
  }

  vantro::Tbootloader window(library, clock, hooks);
  window.show();
  Settle(500);
  bool ok = Save(window, output.filePath(QStringLiteral("1-start.png")));

  // The window keeps painting during the upload, so a timer fires inside it: halfway through
  // the model's time, the picture shows the log so far and the gauge where it is.
  const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(modelTime / 2);
  QTimer::singleShot(static_cast<int>(half.count()), &window, [&] {
    ok = Save(window, output.filePath(QStringLiteral("2-uploading.png"))) && ok;
  });
  QElapsedTimer wall;
  wall.start();
  const vantro::DeviceDuration start = clock.Now();
  window.Button45->click();
  const double wallSeconds = static_cast<double>(wall.nsecsElapsed()) / 1e9;
  std::fprintf(stderr,
               "upload: %.2f s on the wall clock, %.2f s of device time; the model says %.2f s\n",
               wallSeconds, Seconds(clock.Now() - start), Seconds(modelTime));
  Settle(300);
  ok = Save(window, output.filePath(QStringLiteral("3-uploaded.png"))) && ok;
  return ok ? 0 : 1;
}
