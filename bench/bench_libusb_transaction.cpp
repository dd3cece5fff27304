// The cost of the program's way of talking to the device over libusb: a whole transaction with
// its two opens and two closes (UsbTransaction of a ReadFlash), against the bare write and read
// of the same packet on pipes that stay open. Keeping the device handle across transactions
// makes the opens nearly free, so the ratio stays close to 1.
//
// The device is the emulated one on a umockdev bus: run under umockdev-wrapper.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "emulator/emulated_device.h"
#include "rigs/umockdev/umockdev_bus.h"
#include "transport/command_packets.h"
#include "transport/libusb_library.h"
#include "transport/pipe_transport.h"

namespace vantro {
namespace {

// One device, bus and library for the whole run: the mock bus must exist before libusb starts.
// What goes wrong is not looked at here.
class IgnoredFailures : public LinkObserver {
 public:
  void LinkFailed(const LinkFailure&) override {}
};

// The transactions and the bare exchanges share the library, its device handle and its claim
// of the interface, as one program does: a second library would find the interface claimed by
// the first (EBUSY). The transactions open and close their pipes; the bare exchanges keep
// theirs open.
struct Rig {
  Rig() : bus(device), link(library, ignored) { link.AllowExchanges(link.CountDevices() >= 1); }
  EmulatedDevice device;
  UmockdevBus bus;
  LibusbLibrary library;
  IgnoredFailures ignored;
  PipeTransport link;
};

// The rig, or nothing when the process does not run under umockdev.
Rig* TheRig() {
  if (!UmockdevBus::Available())
    return nullptr;
  static Rig rig;
  return &rig;
}

bool BareExchange(LibusbLibrary& library, PipeHandle out, PipeHandle in, std::uint32_t address) {
  PacketBuffer packet{};
  PacketBuffer reply{};
  FillReadFlash(packet, address);
  std::uint32_t sent = 0;
  std::uint32_t received = 0;
  return library.MPUSBWrite(out, packet.data(), kReadFlashLengths.send, &sent, kWriteTimeoutMs) !=
             0 &&
         library.MPUSBRead(in, reply.data(), kReadFlashLengths.reply, &received, kReadTimeoutMs) !=
             0;
}

// Both pipes of endpoint 1, open for as long as this lives.
struct OpenPipes {
  explicit OpenPipes(LibusbLibrary& owner)
      : library(owner),
        out(owner.MPUSBOpen(0, DeviceIdString.data(), EndpointName.data(), WriteDirection, 0)),
        in(owner.MPUSBOpen(0, DeviceIdString.data(), EndpointName.data(), ReadDirection, 0)) {}
  ~OpenPipes() {
    library.MPUSBClose(out);
    library.MPUSBClose(in);
  }
  OpenPipes(const OpenPipes&) = delete;
  OpenPipes& operator=(const OpenPipes&) = delete;

  LibusbLibrary& library;
  const PipeHandle out;
  const PipeHandle in;
};

std::uint32_t NextAddress(std::uint32_t address) {
  return address >= 0x7FF0 ? 0x0800 : address + 16;
}

void BM_TransactionWithOpensAndCloses(benchmark::State& state) {
  Rig* rig = TheRig();
  if (rig == nullptr) {
    state.SkipWithError("run this benchmark under umockdev-wrapper");
    return;
  }
  std::uint32_t address = 0x0800;
  for (auto _ : state) {
    if (SendReadFlash(rig->link, address) != kExchangeComplete) {
      state.SkipWithError("exchange failed");
      break;
    }
    address = NextAddress(address);
  }
}
BENCHMARK(BM_TransactionWithOpensAndCloses)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_BareWriteAndRead(benchmark::State& state) {
  Rig* rig = TheRig();
  if (rig == nullptr) {
    state.SkipWithError("run this benchmark under umockdev-wrapper");
    return;
  }
  LibusbLibrary& library = rig->library;
  const OpenPipes pipes(library);
  std::uint32_t address = 0x0800;
  for (auto _ : state) {
    if (!BareExchange(library, pipes.out, pipes.in, address)) {
      state.SkipWithError("exchange failed");
      break;
    }
    address = NextAddress(address);
  }
}
BENCHMARK(BM_BareWriteAndRead)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Both kinds in turn within each iteration, so that drift of the machine's load hits them
// alike; the counters give both mean times and their ratio.
void BM_TransactionToBareRatio(benchmark::State& state) {
  Rig* rig = TheRig();
  if (rig == nullptr) {
    state.SkipWithError("run this benchmark under umockdev-wrapper");
    return;
  }
  LibusbLibrary& library = rig->library;
  const OpenPipes pipes(library);
  using Clock = std::chrono::steady_clock;
  Clock::duration transactionTime{};
  Clock::duration bareTime{};
  std::uint32_t address = 0x0800;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const bool transactionOk = SendReadFlash(rig->link, address) == kExchangeComplete;
    const Clock::time_point middle = Clock::now();
    const bool bareOk = BareExchange(library, pipes.out, pipes.in, address);
    const Clock::time_point end = Clock::now();
    if (!transactionOk || !bareOk) {
      state.SkipWithError("exchange failed");
      break;
    }
    transactionTime += middle - start;
    bareTime += end - middle;
    address = NextAddress(address);
  }
  const double iterations = static_cast<double>(state.iterations());
  const double transactionUs =
      std::chrono::duration<double, std::micro>(transactionTime).count() / iterations;
  const double bareUs = std::chrono::duration<double, std::micro>(bareTime).count() / iterations;
  state.counters["transaction_us"] = transactionUs;
  state.counters["bare_us"] = bareUs;
  state.counters["ratio"] = bareUs > 0 ? transactionUs / bareUs : 0;
}
BENCHMARK(BM_TransactionToBareRatio)->Unit(benchmark::kMicrosecond)->MinTime(4.0);

}  // namespace
}  // namespace vantro

BENCHMARK_MAIN();
