// The figures of the upload benchmarks: the device time of one whole upload in the device's
// time model (seconds), and the program's own CPU time as a fraction of it. The device runs on
// a counting clock, so the benchmark takes only the program's own time; the fraction says how
// much of the wait a user sees is the program's (the goal: under 1 %).
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdint>

#include "core/device_clock.h"
#include "emulator/emulated_device.h"

namespace vantro {

// The two targets of the upload: the large chip with its area up to 0x7FFF, the small one up to
// 0x5FFF.
inline Chip BenchChip(std::int64_t target) {
  return ChipOfTarget(static_cast<int>(target));
}

class UploadFigures {
 public:
  explicit UploadFigures(const DeviceClock& clock) : clock_(clock) {}

  // Around the timed part of one iteration.
  void Start() {
    deviceStart_ = clock_.Now();
    cpuStart_ = ThreadCpuTime();
  }
  void Stop() {
    cpu_ += ThreadCpuTime() - cpuStart_;
    device_ += clock_.Now() - deviceStart_;
    ++uploads_;
  }

  void Report(benchmark::State& state) const {
    if (uploads_ == 0 || device_.count() == 0)
      return;
    const double device = std::chrono::duration<double>(device_).count();
    const double cpu = std::chrono::duration<double>(cpu_).count();
    state.counters["device_s"] = device / static_cast<double>(uploads_);
    state.counters["own_cpu_fraction"] = cpu / device;
  }

 private:
  static std::chrono::nanoseconds ThreadCpuTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }

  const DeviceClock& clock_;
  DeviceDuration deviceStart_{};
  std::chrono::nanoseconds cpuStart_{};
  DeviceDuration device_{};
  std::chrono::nanoseconds cpu_{};
  std::size_t uploads_ = 0;
};

}  // namespace vantro
