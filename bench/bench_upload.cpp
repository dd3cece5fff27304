// A whole upload against the emulated device, without a window, for both targets: load a HEX
// file that fills the target's flash (32 KiB, 24 KiB) from disk, erase and write the application area, read it back, compare and
// sign. Reports the device time of the upload in the device's time model and the program's own
// CPU time as a fraction of it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/firmware_file.h"
#include "bench/fixed_file_reporter.h"
#include "bench/upload_figures.h"
#include "emulator/emulated_device.h"
#include "emulator/emulated_library.h"
#include "operations/operations.h"
#include "operations/session.h"

namespace vantro {
namespace {

void BM_WholeUpload(benchmark::State& state) {
  // A file that fills the target's whole flash.
  const int target = static_cast<int>(state.range(0));
  const std::filesystem::path path =
      WriteFirmwareFile("vantro-bench-upload.hex", TargetFlashEnd(target));
  EmulatedDevice device(BenchChip(state.range(0)));
  EmulatedLibrary library(device);
  FixedFileReporter window(path.string(), static_cast<int>(state.range(0)));
  Session session(library, window);
  session.link.AllowExchanges(true);

  UploadFigures figures(device.clock());
  std::size_t exchanges = 0;
  for (auto _ : state) {
    figures.Start();
    UploadFirmware(session, window.target());
    figures.Stop();
    state.PauseTiming();
    exchanges = device.receivedPackets().size();
    const bool signedOnce = !device.receivedPackets().empty() &&
                            device.receivedPackets().back().front() == 0x05 && device.IsSigned();
    device.ClearRecording();
    state.ResumeTiming();
    if (!signedOnce) {
      state.SkipWithError("the upload did not end with the signature");
      break;
    }
  }
  std::filesystem::remove(path);
  figures.Report(state);
  state.counters["exchanges"] = static_cast<double>(exchanges);
  // Time per exchange: the run's time spread over its exchanges.
  state.counters["per_exchange"] = benchmark::Counter(
      static_cast<double>(exchanges),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WholeUpload)->ArgName("target")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantro

BENCHMARK_MAIN();
