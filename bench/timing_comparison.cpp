#include "bench/timing_comparison.h"

#include <algorithm>
#include <map>
#include <memory>

#include "emulator/emulated_device.h"
#include "emulator/emulated_library.h"
#include "trace/exchange_printer.h"

namespace vantro {
namespace {

// A device of the model in one mode, with its pipes open. Each exchange on it starts at the
// start of a frame, as the exchange before ended with one; after a reset it is made anew.
class ModelDevice {
 public:
  explicit ModelDevice(DeviceMode mode, const DeviceTiming& timing)
      : device_(Chip::Pic18F4550, 4, mode), library_(device_) {
    device_.timing() = timing;
    out_ = library_.MPUSBOpen(0, "vid_04d8&pid_ff0b", "\\MCHP_EP1", WriteDirection, 0);
    in_ = library_.MPUSBOpen(0, "vid_04d8&pid_ff0b", "\\MCHP_EP1", ReadDirection, 0);
  }

  // What the model charges for one exchange: the packet out, and a read of `replyLength` bytes.
  DeviceDuration Exchange(const std::vector<std::uint8_t>& packet, std::uint32_t replyLength) {
    std::uint32_t count = 0;
    std::vector<std::uint8_t> reply(64);
    const DeviceDuration start = device_.clock().Now();
    library_.MPUSBWrite(out_, packet.data(), static_cast<std::uint32_t>(packet.size()), &count,
                        100);
    library_.MPUSBRead(in_, reply.data(), replyLength, &count, 1000);
    return device_.clock().Now() - start;
  }

 private:
  EmulatedDevice device_;
  EmulatedLibrary library_;
  PipeHandle out_ = INVALID_HANDLE_VALUE;
  PipeHandle in_ = INVALID_HANDLE_VALUE;
};

DeviceDuration ModelTime(const std::vector<std::uint8_t>& packet, std::uint32_t replyLength,
                         const DeviceTiming& timing, std::unique_ptr<ModelDevice>& bootloader,
                         std::unique_ptr<ModelDevice>& application) {
  const bool toApplication = packet[0] == 0x5A;  // ActivateBootloader
  std::unique_ptr<ModelDevice>& model = toApplication ? application : bootloader;
  if (!model)
    model = std::make_unique<ModelDevice>(
        toApplication ? DeviceMode::Application : DeviceMode::Bootloader, timing);
  const DeviceDuration time = model->Exchange(packet, replyLength);
  if (packet[0] == 0xFF || toApplication)  // ResetDevice, or a hand-over under way
    model.reset();
  return time;
}

}  // namespace

std::vector<CommandTiming> CompareWithTimingModel(const Trace& trace, const DeviceTiming& timing) {
  struct Sums {
    std::vector<DeviceDuration> measured;
    DeviceDuration model{};
  };
  std::map<std::uint8_t, Sums> byCommand;
  std::map<std::string, const TraceRecord*> pendingWrites;  // per session
  std::unique_ptr<ModelDevice> bootloader;
  std::unique_ptr<ModelDevice> application;
  for (const TraceRecord& record : trace.records) {
    if (record.kind == TraceKind::Write) {
      pendingWrites[record.session] = record.Failed() || record.data.empty() ? nullptr : &record;
      continue;
    }
    if (record.kind != TraceKind::Read)
      continue;
    const TraceRecord* write = pendingWrites[record.session];
    pendingWrites[record.session] = nullptr;
    if (write == nullptr || record.Failed() || record.transferred != record.length)
      continue;  // a drain read, or an exchange that did not end as the model's do
    Sums& sums = byCommand[write->data[0]];
    sums.measured.push_back(record.start + record.duration - write->start);
    sums.model += ModelTime(write->data, record.length, timing, bootloader, application);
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
    entry.measuredMean = total / count;
    std::sort(sums.measured.begin(), sums.measured.end());
    entry.measuredMedian = sums.measured[sums.measured.size() / 2];
    entry.modelMean = sums.model / count;
    entry.ratio = sums.model.count() > 0
                      ? static_cast<double>(total.count()) / static_cast<double>(sums.model.count())
                      : 0.0;
    timings.push_back(entry);
  }
  return timings;
}

}  // namespace vantro
