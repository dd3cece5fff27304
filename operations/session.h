// The program-wide state of one run: the device link (packet buffers, detection flags, pipes),
// the reader's state and the memory image. Created zeroed at start and alive until exit.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "core/device_clock.h"
#include "core/window.h"
#include "image/hex_reader.h"
#include "image/memory_image.h"
#include "transport/pipe_transport.h"
#include "transport/usb_library.h"

namespace vantro {

struct Session {
  // The waits run on the wall clock: for a real device.
  Session(UsbLibrary& library, WindowPort& window);
  // The waits run on the given clock: the emulated device's, so that its restart and the
  // hand-over's wait pass on the same time.
  Session(UsbLibrary& library, WindowPort& window, DeviceClock& clock);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  WindowPort& window;
  DeviceClock& clock;
  PipeTransport link;    // SendBuffer, ReceiveBuffer, DeviceFound, BootloaderFound
  HexFileState hexFile;  // HexFileName, FileLoaded and the reader's marks
  TPIC PicImage{};       // all cells 0 until the first load
  // How the hand-over waits for the device to restart: on `clock`. The window replaces it with
  // a wait that keeps handling its events; tests may replace it too.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Set (from a signal handler, say) to ask a running transfer to stop at its next safe
  // point: between two blocks or two reads, never between a block's erase and its writes,
  // and never before the signature of unverified firmware. The window sets none.
  const std::atomic<bool>* stopRequest = nullptr;

  bool StopRequested() const { return stopRequest != nullptr && stopRequest->load(); }
};

}  // namespace vantro
