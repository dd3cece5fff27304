/*
 * Replays each complete write and read exchange of a trace on a fresh emulated device and sets the
 * model's time beside the measured one, grouped by the packet's first byte. CompareWithTimingModel
 * pairs a write with the next read of its session, then ModelTime runs the same packet and read
 * length. Both times run from the start of the write to the end of the read.
 */
#include "emulator/trace_timing.h"

#include <algorithm>
#include <map>

#include "emulator/emulated_device.h"
#include "emulator/emulated_library.h"
#include "transport/exchange_printer.h"

namespace vantro {
namespace {

// What the model charges for one exchange: the packet out, and a read of `replyLength` bytes.
DeviceDuration ModelTime(const std::vector<std::uint8_t>& packet, std::uint32_t replyLength,
                         const DeviceTiming& timing) {
  const bool application = !packet.empty() && packet[0] == 0x5A;  // ActivateBootloader
  EmulatedDevice device(Chip::Pic18F4550, 4,
                        application ? DeviceMode::Application : DeviceMode::Bootloader);
  device.timing() = timing;
  EmulatedLibrary library(device);
  const PipeHandle out = library.MPUSBOpen(0, "vid_04d8&pid_ff0b", "\\MCHP_EP1", WriteDirection, 0);
  const PipeHandle in = library.MPUSBOpen(0, "vid_04d8&pid_ff0b", "\\MCHP_EP1", ReadDirection, 0);
  std::uint32_t count = 0;
  std::vector<std::uint8_t> reply(64);
  const DeviceDuration start = device.clock().Now();
  library.MPUSBWrite(out, packet.data(), static_cast<std::uint32_t>(packet.size()), &count, 100);
  library.MPUSBRead(in, reply.data(), replyLength, &count, 1000);
  return device.clock().Now() - start;
}

}  // namespace

std::vector<CommandTiming> CompareWithTimingModel(const Trace& trace, const DeviceTiming& timing) {
  struct Sums {
    std::vector<DeviceDuration> measured;
    DeviceDuration model{};
  };
  std::map<std::uint8_t, Sums> byCommand;
  std::map<std::string, const TraceRecord*> pendingWrites;  // per session
  for (const TraceRecord& record : trace.records) {
    if (record.kind == TraceKind::Write) {
      // A failed or empty write clears the slot, so the next read cannot pair with an older write
      // and data[0] below exists.
      pendingWrites[record.session] = record.Failed() || record.data.empty() ? nullptr : &record;
      continue;
    }
    if (record.kind != TraceKind::Read)
      continue;
    const TraceRecord* write = pendingWrites[record.session];
    // The first read uses up the write even if it failed or fell short.
    pendingWrites[record.session] = nullptr;
    if (write == nullptr || record.Failed() || record.transferred != record.length)
      continue;  // a drain read, or an exchange that did not end as the model's do
    Sums& sums = byCommand[write->data[0]];
    // A write started at 10 and a read started at 13 that lasted 2 give 13 + 2 - 10 = 5.
    sums.measured.push_back(record.start + record.duration - write->start);
    sums.model += ModelTime(write->data, record.length, timing);
  }
  std::vector<CommandTiming> timings;
  for (auto& [command, sums] : byCommand) {
    CommandTiming entry;
    entry.command = CommandName(command);
    entry.exchanges = sums.measured.size();
    DeviceDuration total{};
    for (const DeviceDuration measured : sums.measured)
      total += measured;
    const auto count = static_cast<DeviceDuration::rep>(entry.exchanges);
    // The count is at least 1, since an entry is created only along with its first measurement.
    entry.measuredMean = total / count;
    std::sort(sums.measured.begin(), sums.measured.end());
    // An even count takes the upper middle value: of 4, index 2.
    entry.measuredMedian = sums.measured[sums.measured.size() / 2];
    entry.modelMean = sums.model / count;
    // Above 1 the recorded exchanges took longer than the model; 0 means the model charged no
    // time.
    entry.ratio = sums.model.count() > 0
                      ? static_cast<double>(total.count()) / static_cast<double>(sums.model.count())
                      : 0.0;
    timings.push_back(entry);
  }
  return timings;
}

}  // namespace vantro
