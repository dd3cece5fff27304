// vantro-cli --all: a batch of boards flashed side by side against one board alone.
//
// BM_AllAgainstOne: `vantro-cli --all --quiet upload` of a full 32 KiB image (through the
// program's own function, in this process) on 1 and then on 4 emulated PIC18F4550s whose
// clocks follow the wall clock, so that every exchange takes as long as on a real chip and its
// link (about 10 s an upload). Reported: the wall time of each run and their ratio; sessions
// that really run side by side keep it near 1 (the goal is at most 1.2).
//
// One iteration each: a run takes as long as real uploads do.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/firmware_file.h"
#include "cli/cli_app.h"
#include "core/device_clock.h"
#include "emulator/emulated_device.h"

namespace vantro {
namespace {

// The wall time of `vantro-cli --all --quiet upload FILE` on `count` emulated devices; a
// negative value when the run failed or a chip does not hold the image.
double AllUploadSeconds(std::size_t count, const std::string& file) {
  std::vector<std::unique_ptr<RealTimeClock>> clocks;
  std::vector<std::unique_ptr<EmulatedDevice>> devices;
  std::vector<EmulatedDevice*> borrowed;
  for (std::size_t i = 0; i < count; ++i) {
    clocks.push_back(std::make_unique<RealTimeClock>());
    devices.push_back(std::make_unique<EmulatedDevice>());
    devices.back()->UseClock(*clocks.back());
    borrowed.push_back(devices.back().get());
  }
  std::FILE* devnull = std::fopen("/dev/null", "w");
  cli::CliEnvironment environment;
  environment.out = devnull;
  environment.err = devnull;
  environment.openBackend = [&](const std::optional<cli::EmulatedChoice>&) {
    return std::unique_ptr<cli::Backend>(std::make_unique<cli::EmulatedBackend>(borrowed));
  };
  const char* argv[] = {"vantro-cli", "--all", "--quiet", "upload", file.c_str()};
  const auto start = std::chrono::steady_clock::now();
  const int status = cli::RunCli(5, argv, environment);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fclose(devnull);
  if (status != 0)
    return -1;
  for (const auto& device : devices) {
    if (!device->IsSigned())
      return -1;
  }
  return seconds;
}

void BM_AllAgainstOne(benchmark::State& state) {
  const std::filesystem::path path = WriteFirmwareFile("vantro-bench-cli-all.hex");
  const std::size_t many = static_cast<std::size_t>(state.range(0));
  double one = 0;
  double all = 0;
  for (auto _ : state) {
    one = AllUploadSeconds(1, path.string());
    all = AllUploadSeconds(many, path.string());
  }
  std::filesystem::remove(path);
  if (one <= 0 || all <= 0) {
    state.SkipWithError("an upload failed");
    return;
  }
  state.counters["one_device_s"] = one;
  state.counters["devices"] = static_cast<double>(many);
  state.counters["all_devices_s"] = all;
  state.counters["ratio"] = all / one;
}
BENCHMARK(BM_AllAgainstOne)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace vantro

BENCHMARK_MAIN();
