// A whole upload against the emulated device, without a window: load a 32 KiB HEX file from
// disk, erase and write the application area, read it back, compare and sign. A real device
// needs about 5 s for the ~4,300 exchanges of this area; the program's own work must be a
// small fraction of that.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/firmware_file.h"
#include "emulator/emulated_device.h"
#include "emulator/emulated_library.h"
#include "core/null_window.h"
#include "operations/operations.h"
#include "operations/session.h"

namespace vantro {
namespace {

// Answers the file dialog with one path and shows nothing else.
class FixedFileWindow : public NullWindow {
 public:
  explicit FixedFileWindow(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> RunOpenDialog(const OpenDialogSettings&) override { return path_; }

 private:
  std::string path_;
};

void BM_WholeUpload(benchmark::State& state) {
  const std::filesystem::path path = WriteFirmwareFile("vantro-bench-upload.hex");
  EmulatedDevice device(Chip::Pic18F4550);
  EmulatedLibrary library(device);
  FixedFileWindow window(path.string());
  Session session(library, window);
  session.link.DeviceFound = true;
  session.link.BootloaderFound = true;

  std::size_t exchanges = 0;
  for (auto _ : state) {
    UploadFirmware(session);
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
  state.counters["exchanges"] = static_cast<double>(exchanges);
  // Time per exchange: the run's time spread over its exchanges.
  state.counters["per_exchange"] = benchmark::Counter(
      static_cast<double>(exchanges),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WholeUpload)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantro

BENCHMARK_MAIN();
