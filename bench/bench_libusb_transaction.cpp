// The cost of the program's way of talking to the device over libusb: a whole transaction with
// its two opens and two closes (UsbTransaction of a ReadFlash), against the bare write and read
// of the same packet on pipes that stay open. Keeping the device handle across transactions
// makes the opens nearly free, so the ratio stays close to 1.
//
// The device is the emulated one on a umockdev bus: run under umockdev-wrapper.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "emulator/emulated_device.h"
#include "emulator/umockdev_bus.h"
#include "image/null_window.h"
#include "transport/command_packets.h"
#include "transport/libusb_library.h"
#include "transport/pipe_transport.h"

namespace vantro {
namespace {

// One device, bus and library for the whole run: the mock bus must exist before libusb starts.
struct Rig {
  Rig() : bus(device), link(library, window) { link.DeviceFound = link.DetectDevices(); }
  EmulatedDevice device;
  UmockdevBus bus;
  LibusbLibrary library;
  NullWindow window;
  PipeTransport link;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void BM_TransactionWithOpensAndCloses(benchmark::State& state) {
  Rig& rig = TheRig();
  std::uint32_t address = 0x0800;
  for (auto _ : state) {
    if (SendReadFlash(rig.link, address) != kExchangeComplete) {
      state.SkipWithError("exchange failed");
      break;
    }
    address = address >= 0x7FF0 ? 0x0800 : address + 16;
  }
}
BENCHMARK(BM_TransactionWithOpensAndCloses)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_BareWriteAndRead(benchmark::State& state) {
  Rig& rig = TheRig();
  LibusbLibrary& library = rig.library;
  const PipeHandle out =
      library.MPUSBOpen(0, DeviceIdString.data(), EndpointName.data(), WriteDirection, 0);
  const PipeHandle in =
      library.MPUSBOpen(0, DeviceIdString.data(), EndpointName.data(), ReadDirection, 0);
  PacketBuffer packet{};
  PacketBuffer reply{};
  std::uint32_t address = 0x0800;
  for (auto _ : state) {
    FillReadFlash(packet, address);
    std::uint32_t sent = 0;
    std::uint32_t received = 0;
    if (library.MPUSBWrite(out, packet.data(), kReadFlashLengths.send, &sent, kWriteTimeoutMs) ==
            0 ||
        library.MPUSBRead(in, reply.data(), kReadFlashLengths.reply, &received, kReadTimeoutMs) ==
            0) {
      state.SkipWithError("exchange failed");
      break;
    }
    address = address >= 0x7FF0 ? 0x0800 : address + 16;
  }
  library.MPUSBClose(out);
  library.MPUSBClose(in);
}
BENCHMARK(BM_BareWriteAndRead)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The console report, followed by the ratio of the two mean times (over all repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0 && run.run_type == Run::RT_Iteration) {
        Mean& mean = means[run.run_name.function_name];
        mean.sum += run.real_accumulated_time / static_cast<double>(run.iterations);
        ++mean.count;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double MeanSeconds(const std::string& name) const {
    const auto found = means.find(name);
    return found == means.end() || found->second.count == 0
               ? 0.0
               : found->second.sum / found->second.count;
  }

 private:
  struct Mean {
    double sum = 0;
    int count = 0;
  };
  std::map<std::string, Mean> means;
};

}  // namespace
}  // namespace vantro

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  if (!vantro::UmockdevBus::Available()) {
    std::fprintf(stderr, "run this benchmark under umockdev-wrapper\n");
    return 1;
  }
  vantro::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double transaction = reporter.MeanSeconds("BM_TransactionWithOpensAndCloses");
  const double bare = reporter.MeanSeconds("BM_BareWriteAndRead");
  if (transaction > 0 && bare > 0) {
    std::printf("transaction %.1f us, bare write+read %.1f us, ratio %.3f\n", transaction * 1e6,
                bare * 1e6, transaction / bare);
  }
  benchmark::Shutdown();
  return 0;
}
