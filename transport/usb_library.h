// The USB library seam: the six functions of the device vendor's USB library, with the same
// arguments, results and effects, plus the calling thread's last-error code. The program reaches
// the device only through this interface. Backends: LibusbLibrary (a real device) and
// EmulatedLibrary (the in-process emulated device).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vantro {

// A pipe handle as the library hands it out. All bits set is the closed value.
using PipeHandle = std::uintptr_t;
inline constexpr PipeHandle INVALID_HANDLE_VALUE = ~PipeHandle{0};

// Last-error codes that backends leave and the transport tells apart.
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;  // no such device attached
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;   // device node may not be opened
inline constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;  // pipe closed or device gone
inline constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;  // the device has no driver to open it by
inline constexpr std::uint32_t ERROR_GEN_FAILURE = 31;    // stall or other transfer failure
inline constexpr std::uint32_t ERROR_SEM_TIMEOUT = 121;   // transfer timed out
inline constexpr std::uint32_t ERROR_BUSY = 170;          // another program holds the device

// Direction argument of MPUSBOpen.
inline constexpr std::uint32_t WriteDirection = 0;  // host to device
inline constexpr std::uint32_t ReadDirection = 1;   // device to host

// Draining the IN endpoint: the transport after a failed exchange, a backend after it has
// claimed the device. A reply that is already queued on the device's IN endpoint comes within
// the next USB frame (1 ms at full speed); the drain waits a few frames for it.
inline constexpr std::uint32_t kDrainTimeoutMs = 10;
// At most this many queued replies are drained at once.
inline constexpr int kMaxDrainedReplies = 4;

// What a backend knows of a failed call beyond its last-error code.
struct UsbErrorDetail {
  std::string name;  // the backend's own error name, "LIBUSB_ERROR_PIPE"
  std::string call;  // the backend's call that failed, "libusb_bulk_transfer"
  std::string what;  // what went wrong, "the device stalled endpoint 0x81 on a read"
  bool operator==(const UsbErrorDetail&) const = default;
};

class UsbLibrary {
 public:
  virtual ~UsbLibrary() = default;

  // The library's 32-bit version number.
  virtual std::uint32_t MPUSBGetDLLVersion() = 0;

  // Number of attached devices whose identity matches deviceId ("vid_04d8&pid_ff0b").
  virtual std::uint32_t MPUSBGetDeviceCount(const char* deviceId) = 0;

  // Opens one pipe of the endpoint ("\MCHP_EP1") in the given direction; INVALID_HANDLE_VALUE
  // when that cannot be done, with the reason in the last-error code.
  virtual PipeHandle MPUSBOpen(std::uint32_t instance, const char* deviceId, const char* endpoint,
                               std::uint32_t direction, std::uint32_t reserved) = 0;

  // Nonzero on success; 0 on failure with the reason in the last-error code. On success the
  // bytes read stand in data from index 0 and their number in *lengthRead.
  virtual std::uint32_t MPUSBRead(PipeHandle pipe, void* data, std::uint32_t length,
                                  std::uint32_t* lengthRead, std::uint32_t timeoutMs) = 0;

  // Nonzero on success; 0 on failure with the reason in the last-error code.
  virtual std::uint32_t MPUSBWrite(PipeHandle pipe, const void* data, std::uint32_t length,
                                   std::uint32_t* lengthSent, std::uint32_t timeoutMs) = 0;

  // Releases the pipe. Closing INVALID_HANDLE_VALUE has no effect.
  virtual bool MPUSBClose(PipeHandle pipe) = 0;

  // The last-error code that the calling thread's latest failed call left.
  virtual std::uint32_t GetLastError() const = 0;

  // Beyond the six functions: what the calling thread's latest failed call ran into, in the
  // backend's own terms, where the backend knows more than the code says: the libusb backend
  // names the libusb error ("LIBUSB_ERROR_PIPE") and what it was doing ("the device stalled
  // endpoint 0x81 on a read"). Empty for a backend that knows no more.
  virtual UsbErrorDetail LastErrorDetail() const { return {}; }

  // Beyond the six functions: the front end calls this when an operation (one button, one
  // command) has ended, so that a backend may let go of what it holds of the device between
  // operations (the libusb backend its claim), and another program can use it meanwhile.
  virtual void EndOperation() {}

  // Beyond the six functions: where each attached device that matches deviceId sits, in the
  // order of its instance number (entry n is the device that MPUSBOpen's instance n opens).
  // A place names the device's attachment (for USB the bus and port path, "1-4.2"), so it
  // stays the same when the device re-enumerates after a reset or a hand-over, while its bus
  // address changes. Empty when no device matches. A backend that knows no places names the
  // counted devices by their instance: "instance-0", "instance-1", ...
  virtual std::vector<std::string> DevicePlaces(const char* deviceId) {
    std::vector<std::string> places;
    const std::uint32_t count = MPUSBGetDeviceCount(deviceId);
    for (std::uint32_t instance = 0; instance < count; ++instance)
      places.push_back("instance-" + std::to_string(instance));
    return places;
  }

  // Beyond the six functions: returns once a device matching deviceId may have arrived or
  // left, or when `timeout` has passed. True when the places may have changed (read them
  // again with DevicePlaces), false when the time ran out without a change. A station that
  // waits for boards calls it in a loop. By default the places are looked at every
  // kPlacesPollInterval on the wall clock; a backend with news of arrivals answers sooner.
  static constexpr std::chrono::milliseconds kPlacesPollInterval{500};
  virtual bool WaitForPlacesChange(const char* deviceId, std::chrono::milliseconds timeout) {
    const std::vector<std::string> before = DevicePlaces(deviceId);
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= end)
        return false;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(kPlacesPollInterval, end - now));
      if (DevicePlaces(deviceId) != before)
        return true;
    }
  }
};

}  // namespace vantro
