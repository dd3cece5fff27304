// A whole upload driven through the real window on the offscreen platform, against the
// emulated device, for both targets: the click on "1. Upload new Firmware", the file dialog
// answered with a HEX file that fills the target's flash, erase, write, read-back, compare and sign, with the window
// handling its events, painting the gauge and the log, wherever the upload updates the gauge.
// Same file and device as the upload benchmark without a window, so the figures compare.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <filesystem>
#include <string>

#include "bench/firmware_file.h"
#include "bench/upload_figures.h"
#include "emulator/emulated_device.h"
#include "emulator/emulated_library.h"
#include "ui/bootloader_window.h"
#include "ui/progress_gauge.h"

namespace vantro {
namespace {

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

// The window handles its pending events between two runs, as between two clicks of a user.
void BM_WindowUpload(benchmark::State& state) {
  Application();
  const std::filesystem::path path = WriteFirmwareFile(
      "vantro-bench-window-upload.hex", TargetFlashEnd(static_cast<int>(state.range(0))));
  EmulatedDevice device(BenchChip(state.range(0)));
  EmulatedLibrary library(device);
  std::size_t boxes = 0;
  WindowHooks hooks;
  hooks.openDialog = [&](const OpenDialogSettings&) { return path.string(); };
  hooks.notice = [&](const std::string&) { ++boxes; };
  hooks.exceptionBox = [&](const std::string&) { ++boxes; };
  Tbootloader window(library, device.clock(), hooks);
  window.SelectTarget(static_cast<int>(state.range(0)));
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
  UploadFigures figures(device.clock());
  std::size_t exchanges = 0;
  for (auto _ : state) {
    figures.Start();
    window.Button45->click();
    figures.Stop();
    state.PauseTiming();
    exchanges = device.receivedPackets().size();
    const bool signedOnce = !device.receivedPackets().empty() &&
                            device.receivedPackets().back().front() == 0x05 && device.IsSigned();
    device.ClearRecording();
    // The log goes back to its start: each run is the first upload of a freshly started
    // program, not the thousandth line of one window.
    QApplication::processEvents();
    window.Memo18->setPlainText(startLog);
    state.ResumeTiming();
    if (!signedOnce || boxes != 0) {
      state.SkipWithError("the upload did not end with the signature");
      break;
    }
  }
  std::filesystem::remove(path);
  figures.Report(state);
  state.counters["exchanges"] = static_cast<double>(exchanges);
  state.counters["gauge_paints"] =
      benchmark::Counter(static_cast<double>(paints), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WindowUpload)->ArgName("target")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantro

BENCHMARK_MAIN();
