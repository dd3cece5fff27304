// A whole upload driven through the real window on the offscreen platform, against the
// emulated device: the click on "1. Upload new Firmware", the file dialog answered with a
// 32 KiB HEX file, erase, write, read-back, compare and sign, with the gauge painted at once on
// every change and the log lines appended to the window. Same file and device as the upload
// benchmark without a window, so the two figures compare.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "emulator/emulated_device.h"
#include "emulator/emulated_library.h"
#include "image/hex_writer.h"
#include "image/memory_image.h"
#include "ui/bootloader_window.h"
#include "ui/progress_gauge.h"

namespace vantro {
namespace {

// A HEX file that fills all 32 KiB of the large chip's flash with random bytes.
std::filesystem::path WriteFirmwareFile() {
  static TPIC image;
  EraseTPIC(image);
  std::mt19937 random(4550);
  for (std::uint32_t address = 0; address < 0x8000; ++address) {
    image.Flash[address] = static_cast<std::uint8_t>(random());
  }
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / "vantro-bench-window-upload.hex";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << WriteHexImage(image);
  return path;
}

// The one application object of the process, on the offscreen platform unless the environment
// names another. It is never destroyed: Qt's teardown at exit is not what is measured.
QApplication& Application() {
  static int argc = 1;
  static char name[] = "bench_window_upload";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  static QApplication* application = new QApplication(argc, argv);
  return *application;
}

void BM_WindowUpload(benchmark::State& state) {
  Application();
  const std::filesystem::path path = WriteFirmwareFile();
  EmulatedDevice device(Chip::Pic18F4550);
  EmulatedLibrary library(device);
  std::size_t boxes = 0;
  WindowHooks hooks;
  hooks.openDialog = [&](const OpenDialogSettings&) { return path.string(); };
  hooks.notice = [&](const std::string&) { ++boxes; };
  hooks.exceptionBox = [&](const std::string&) { ++boxes; };
  Tbootloader window(library, hooks);
  window.show();
  // Let the window be mapped and painted once, as it is when the user clicks.
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 200) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }

  const QString startLog = window.Memo18->toPlainText();
  std::size_t paints = 0;
  window.BootGauge->onPainted = [&](int, QColor) { ++paints; };
  std::size_t exchanges = 0;
  for (auto _ : state) {
    window.Button45->click();
    state.PauseTiming();
    exchanges = device.receivedPackets().size();
    const bool signedOnce = !device.receivedPackets().empty() &&
                            device.receivedPackets().back().front() == 0x05 && device.IsSigned();
    device.ClearRecording();
    // Between runs the window handles its events, as between two clicks of a user, and the
    // log goes back to its start: each run is the first upload of a freshly started program,
    // not the thousandth line of one window.
    QApplication::processEvents();
    window.Memo18->setPlainText(startLog);
    state.ResumeTiming();
    if (!signedOnce || boxes != 0) {
      state.SkipWithError("the upload did not end with the signature");
      break;
    }
  }
  std::filesystem::remove(path);
  state.counters["exchanges"] = static_cast<double>(exchanges);
  state.counters["gauge_paints"] =
      benchmark::Counter(static_cast<double>(paints), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WindowUpload)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantro

BENCHMARK_MAIN();
