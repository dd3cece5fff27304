// What a device on the umockdev bus is set up with, and what the bus reports of its traffic:
// shared by the bus (umockdev_bus.h), the device at its port and its ioctl handler.
#pragma once

#include <cstddef>

#include "core/device_clock.h"
#include "emulator/device_timing.h"

namespace vantro {

struct UmockdevBusOptions {
  EndpointKind endpoints = EndpointKind::Bulk;
  // A kernel driver holds the interface until the host detaches it.
  bool kernelDriverBound = false;
  // The port of the root hub the device hangs off, from 1; 0 takes the lowest port that no
  // other device on the bus holds.
  unsigned port = 0;
  // Keep the device time of every transfer that reaches the device (transferTimes()).
  bool recordTransfers = false;
};

// One transfer as the device saw it, on its clock: submitted, and when its URB became (or
// becomes) reapable.
struct UsbTransferTime {
  bool in = false;
  DeviceDuration submitted{};
  DeviceDuration end{};
};

// What the ioctl handler saw, for tests.
struct UsbTrafficCounts {
  std::size_t submitted = 0;
  std::size_t bulkUrbs = 0;
  std::size_t interruptUrbs = 0;
  std::size_t discarded = 0;
  std::size_t claims = 0;
  std::size_t driverDetaches = 0;
  std::size_t haltsCleared = 0;
  std::size_t clientsConnected = 0;  // opens of the device node
  std::size_t clientsClosed = 0;     // and closes
  std::size_t completedLater = 0;    // URBs that the timer completed at their due time
};

}  // namespace vantro
