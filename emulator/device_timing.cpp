/*
 * Rounds USB transfers to the bus's frame grid and turns flash work into time. Transfers end on a
 * frame boundary, for both endpoint kinds.
 */
#include "emulator/device_timing.h"

namespace vantro {

DeviceDuration DeviceTiming::FrameStartAtOrBefore(DeviceDuration t) const {
  return t - t % frame;
}

DeviceDuration DeviceTiming::FrameStartAtOrAfter(DeviceDuration t) const {
  const DeviceDuration start = FrameStartAtOrBefore(t);
  return start == t ? start : start + frame;
}

DeviceDuration DeviceTiming::PacketArrival(DeviceDuration submitted) const {
  return endpoints == EndpointKind::Bulk ? submitted : FrameStartAtOrAfter(submitted);
}

// With 1 ms frames, a packet submitted at 0.3 ms ends at 1 ms on bulk, and at 2 ms on interrupt,
// where it waits for the next frame.
DeviceDuration DeviceTiming::OutTransferEnd(DeviceDuration submitted) const {
  return FrameStartAtOrBefore(PacketArrival(submitted)) + frame;
}

// Submitted at 1 ms and ready at 1.05 ms, a reply ends at 2 ms on bulk and 3 ms on interrupt.
DeviceDuration DeviceTiming::InTransferEnd(DeviceDuration submitted, DeviceDuration ready) const {
  const DeviceDuration earliest = ready > submitted ? ready : submitted;
  if (endpoints == EndpointKind::Bulk) {
    return FrameStartAtOrBefore(earliest) + frame;
  }
  return FrameStartAtOrAfter(earliest) + frame;
}

DeviceDuration DeviceTiming::EraseTime(std::uint32_t blocks) const {
  return blockErase * blocks;
}

DeviceDuration DeviceTiming::WriteTime(std::uint32_t address, std::uint32_t length) const {
  if (length == 0 || writeBlockSize == 0) {
    return DeviceDuration::zero();
  }
  // Write blocks whose last byte lies in [address, address + length).
  const std::uint64_t end = static_cast<std::uint64_t>(address) + length;
  // With 32-byte blocks, 16 bytes at 0 complete none (16/32 - 0/32 = 0); 16 bytes at 16 complete
  // one.
  const std::uint64_t completed = end / writeBlockSize - address / writeBlockSize;
  return blockWrite * static_cast<DeviceDuration::rep>(completed);
}

}  // namespace vantro
