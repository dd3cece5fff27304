// vantro-cli watch, the flashing station, on a real-time emulated bench: 8 PIC18F4550s plugged
// in 1 s apart, each flashed with a full 32 KiB image as it arrives (`watch --quiet upload FILE
// --count 8`, through the program's own function, in this process). The boards' clocks follow
// the wall clock, so every exchange takes as long as on a real chip and its link.
//
// Reported: the station's throughput in good boards per hour (from the first arrival to the
// last board's end), each board's device time, and the most that any board's time from its
// arrival to its "ok" exceeds its device time (the goal is at most 0.5 s: the station notices
// an arrival at once and runs the boards side by side).
//
// One iteration: a run takes as long as real uploads do.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/firmware_file.h"
#include "cli/backend.h"
#include "cli/cli_app.h"
#include "emulator/emulated_bench.h"

namespace vantro {
namespace {

constexpr std::size_t kBoards = 8;

// The bench, with the time each board's session ends (its library goes) noted on the bench's
// clock.
class TimedBench : public cli::BenchBackend {
 public:
  explicit TimedBench(EmulatedBench& bench) : BenchBackend(bench), bench_(bench) {}

  std::unique_ptr<UsbLibrary> LibraryAt(const std::string& place) override {
    return std::make_unique<Noted>(BenchBackend::LibraryAt(place), *this, place);
  }

  std::map<std::string, double> ends;  // seconds of bench time, by place

 private:
  class Noted : public UsbLibrary {
   public:
    Noted(std::unique_ptr<UsbLibrary> inner, TimedBench& bench, std::string place)
        : inner_(std::move(inner)), bench_(bench), place_(std::move(place)) {}
    ~Noted() override {
      inner_.reset();
      const std::lock_guard lock(bench_.mutex_);
      bench_.ends[place_] = std::chrono::duration<double>(bench_.bench_.clock().Now()).count();
    }
    std::uint32_t MPUSBGetDLLVersion() override { return inner_->MPUSBGetDLLVersion(); }
    std::uint32_t MPUSBGetDeviceCount(const char* id) override {
      return inner_->MPUSBGetDeviceCount(id);
    }
    PipeHandle MPUSBOpen(std::uint32_t instance, const char* id, const char* endpoint,
                         std::uint32_t direction, std::uint32_t reserved) override {
      return inner_->MPUSBOpen(instance, id, endpoint, direction, reserved);
    }
    std::uint32_t MPUSBRead(PipeHandle pipe, void* data, std::uint32_t length, std::uint32_t* read,
                            std::uint32_t timeoutMs) override {
      return inner_->MPUSBRead(pipe, data, length, read, timeoutMs);
    }
    std::uint32_t MPUSBWrite(PipeHandle pipe, const void* data, std::uint32_t length,
                             std::uint32_t* sent, std::uint32_t timeoutMs) override {
      return inner_->MPUSBWrite(pipe, data, length, sent, timeoutMs);
    }
    bool MPUSBClose(PipeHandle pipe) override { return inner_->MPUSBClose(pipe); }
    std::uint32_t GetLastError() const override { return inner_->GetLastError(); }
    std::vector<std::string> DevicePlaces(const char* id) override {
      return inner_->DevicePlaces(id);
    }
    void EndOperation() override { inner_->EndOperation(); }

   private:
    std::unique_ptr<UsbLibrary> inner_;
    TimedBench& bench_;
    std::string place_;
  };

  EmulatedBench& bench_;
  std::mutex mutex_;
};

// The device time of each board's work, from the log's records ("device_seconds"), by place.
std::map<std::string, double> DeviceSeconds(const std::string& log) {
  std::map<std::string, double> seconds;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto place = line.find("\"place\":\"");
    const auto device = line.find("\"device_seconds\":");
    if (place == std::string::npos || device == std::string::npos)
      continue;
    const auto start = place + 9;
    seconds[line.substr(start, line.find('"', start) - start)] =
        std::stod(line.substr(device + 17));
  }
  return seconds;
}

void BM_StationOfEightBoards(benchmark::State& state) {
  const std::filesystem::path file = WriteFirmwareFile("vantro-bench-station.hex");
  const std::filesystem::path log =
      std::filesystem::temp_directory_path() / "vantro-bench-station.jsonl";
  double perHour = 0;
  double worstOverhead = 0;
  double deviceTime = 0;
  bool failed = false;
  for (auto _ : state) {
    std::filesystem::remove(log);
    EmulatedBench bench(kBoards, EmulatedBench::Time::RealTime);
    for (std::size_t k = 0; k < kBoards; ++k)
      bench.PlugAt(k, std::chrono::seconds(1 + k));
    auto backend = std::make_unique<TimedBench>(bench);
    TimedBench& timed = *backend;
    std::FILE* devnull = std::fopen("/dev/null", "w");
    cli::CliEnvironment environment;
    environment.out = devnull;
    environment.err = devnull;
    environment.openBackend = [&](const std::optional<cli::EmulatedChoice>&) {
      return std::unique_ptr<cli::Backend>(std::move(backend));
    };
    const std::string logText = log.string();
    const std::string fileText = file.string();
    const char* argv[] = {"vantro-cli", "--log",          logText.c_str(), "watch", "--quiet",
                          "upload",     fileText.c_str(), "--count",       "8"};
    const int status = cli::RunCli(static_cast<int>(std::size(argv)), argv, environment);
    std::fclose(devnull);
    const std::map<std::string, double> device = DeviceSeconds(logText);
    if (status != 0 || device.size() != kBoards || timed.ends.size() != kBoards) {
      failed = true;
      break;
    }
    double lastEnd = 0;
    for (std::size_t k = 0; k < kBoards; ++k) {
      const std::string place = EmulatedBench::PlaceOf(k);
      const double arrival = 1.0 + static_cast<double>(k);
      const double end = timed.ends.at(place);
      worstOverhead = std::max(worstOverhead, end - arrival - device.at(place));
      deviceTime = std::max(deviceTime, device.at(place));
      lastEnd = std::max(lastEnd, end);
    }
    perHour = static_cast<double>(kBoards) / ((lastEnd - 1.0) / 3600.0);
  }
  std::filesystem::remove(file);
  std::filesystem::remove(log);
  if (failed) {
    state.SkipWithError("the station did not flash every board");
    return;
  }
  state.counters["boards"] = kBoards;
  state.counters["boards_per_hour"] = perHour;
  state.counters["device_s"] = deviceTime;
  state.counters["worst_overhead_s"] = worstOverhead;
}
BENCHMARK(BM_StationOfEightBoards)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace vantro

BENCHMARK_MAIN();
