// vantro-trace-timing TRACE.jsonl...: the exchange durations of each trace beside the timing
// model of the emulated device, per command: how many complete exchanges, their mean and median
// duration, what the model charges for the same packets, and the ratio (above 1: slower than
// the model).
#include <cstdio>
#include <string>

#include "bench/timing_comparison.h"

namespace {

double Ms(vantro::DeviceDuration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TRACE.jsonl...\n", argv[0]);
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::string error;
    const std::optional<vantro::Trace> trace = vantro::ReadTraceFile(argv[i], error);
    if (!trace) {
      std::fprintf(stderr, "%s\n", error.c_str());
      status = 1;
      continue;
    }
    std::printf("%s (%s, %s clock)\n", argv[i], trace->header.program.c_str(),
                trace->header.clock.c_str());
    std::printf("  %-20s %9s %12s %14s %12s %7s\n", "command", "exchanges", "mean ms", "median ms",
                "model ms", "ratio");
    for (const vantro::CommandTiming& timing :
         vantro::CompareWithTimingModel(*trace, vantro::DeviceTiming{})) {
      std::printf("  %-20s %9zu %12.3f %14.3f %12.3f %7.3f\n", timing.command.c_str(),
                  timing.exchanges, Ms(timing.measuredMean), Ms(timing.measuredMedian),
                  Ms(timing.modelMean), timing.ratio);
    }
  }
  return status;
}
