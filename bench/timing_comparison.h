// How the exchange durations of a trace compare with the timing model (device_timing.h): for
// each command, the durations the trace recorded beside what the emulated device charges for
// the same packets. Run over a trace recorded through a real kernel or from a real board, the
// ratio says how far the model is off; over a trace of the emulated device in device time it
// is 1.
#pragma once

#include <string>
#include <vector>

#include "emulator/device_timing.h"
#include "trace/trace_record.h"

namespace vantro {

struct CommandTiming {
  std::string command;  // "ReadFlash", ...
  std::size_t exchanges = 0;
  DeviceDuration measuredMean{};
  DeviceDuration measuredMedian{};
  DeviceDuration modelMean{};
  // Measured over model, of the sums: above 1 the device or the link is slower than the model.
  double ratio = 0;
};

// One entry per command that the trace has complete exchanges of (a write and the whole reply
// read), in the order of the command codes. The model's time of each exchange is what a fresh
// emulated device with this timing charges for the packet, sent at the start of a frame (as
// every exchange of an emulated run is, the one before having ended with a frame).
std::vector<CommandTiming> CompareWithTimingModel(const Trace& trace, const DeviceTiming& timing);

}  // namespace vantro
