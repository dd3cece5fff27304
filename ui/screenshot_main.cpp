// vantro-screenshot: opens the window over the emulated PIC18F4550, uploads a HEX file through
// it and saves pictures of the window at three moments: at start (bootloader found), during the
// upload, and after it. Usage: vantro-screenshot OUTPUT-DIR HEX-FILE
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "emulator/emulated_device.h"
#include "emulator/emulated_library.h"
#include "ui/bootloader_window.h"
#include "ui/program.h"

namespace {

// Passes every call on to the emulated library and calls `onWrite` before the n-th write, so
// a picture can be taken while the upload holds the user-interface thread.
class WatchedLibrary : public vantro::UsbLibrary {
 public:
  explicit WatchedLibrary(vantro::UsbLibrary& inner) : inner_(inner) {}

  std::uint32_t MPUSBGetDLLVersion() override { return inner_.MPUSBGetDLLVersion(); }
  std::uint32_t MPUSBGetDeviceCount(const char* deviceId) override {
    return inner_.MPUSBGetDeviceCount(deviceId);
  }
  vantro::PipeHandle MPUSBOpen(std::uint32_t instance, const char* deviceId, const char* endpoint,
                               std::uint32_t direction, std::uint32_t reserved) override {
    return inner_.MPUSBOpen(instance, deviceId, endpoint, direction, reserved);
  }
  std::uint32_t MPUSBRead(vantro::PipeHandle pipe, void* data, std::uint32_t length,
                          std::uint32_t* lengthRead, std::uint32_t timeoutMs) override {
    return inner_.MPUSBRead(pipe, data, length, lengthRead, timeoutMs);
  }
  std::uint32_t MPUSBWrite(vantro::PipeHandle pipe, const void* data, std::uint32_t length,
                           std::uint32_t* lengthSent, std::uint32_t timeoutMs) override {
    if (++writes_ == triggerAt && onWrite) {
      onWrite();
    }
    return inner_.MPUSBWrite(pipe, data, length, lengthSent, timeoutMs);
  }
  bool MPUSBClose(vantro::PipeHandle pipe) override { return inner_.MPUSBClose(pipe); }
  std::uint32_t GetLastError() const override { return inner_.GetLastError(); }

  std::size_t triggerAt = 0;
  std::function<void()> onWrite;

 private:
  vantro::UsbLibrary& inner_;
  std::size_t writes_ = 0;
};

// Lets the window system map and paint the window.
void Settle(int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

// What the display shows of the window: during an upload only the gauge is repainted, so this
// is the picture the user sees, not a fresh rendering of every control.
bool Save(QWidget& window, const QString& path) {
  const bool saved = window.screen()->grabWindow(window.winId()).save(path, "PNG");
  std::fprintf(stderr, "%s %s\n", saved ? "wrote" : "could not write", qPrintable(path));
  return saved;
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
  vantro::EmulatedLibrary emulated(device);
  WatchedLibrary library(emulated);

  vantro::WindowHooks hooks;
  hooks.openDialog = [&](const vantro::OpenDialogSettings&) { return hexFile; };
  hooks.notice = [](const std::string& text) {
    std::fprintf(stderr, "notice: %s\n", text.c_str());
  };
  hooks.exceptionBox = [](const std::string& text) {
    std::fprintf(stderr, "exception box: %s\n", text.c_str());
  };
  vantro::Tbootloader window(library, hooks);
  window.show();
  Settle(500);

  bool ok = Save(window, output.filePath(QStringLiteral("1-start.png")));

  // Erase and write send 2400 packets on the first target, the read-back 1920: the picture
  // is taken two thirds into writing.
  library.triggerAt = 1600;
  library.onWrite = [&] {
    ok = Save(window, output.filePath(QStringLiteral("2-uploading.png"))) && ok;
  };
  window.Button45->click();
  Settle(300);
  ok = Save(window, output.filePath(QStringLiteral("3-uploaded.png"))) && ok;
  return ok ? 0 : 1;
}
