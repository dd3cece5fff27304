// The USB library seam over the emulated device, in process. It counts and opens the device's
// pipes, carries packets to the device model and leaves the last-error codes that a real
// library leaves: a gone device or a stale pipe gives ERROR_INVALID_HANDLE, a stall
// ERROR_GEN_FAILURE, a time-out ERROR_SEM_TIMEOUT. A read or write returns once the device's
// clock has reached the end of its transfer (after the caller's time-out for one that goes
// unanswered): on a real-time clock it takes as long as on a real device.
//
// It may serve several devices, as if on one bus: the k-th device given sits at the place
// "emu-k" (from 1), and instance n is the n-th of them that is attached. For sessions on
// several devices at once, each session on its own thread has a library of its own that
// serves only its device, at that device's place: a library and its devices are used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "emulator/emulated_device.h"
#include "transport/usb_library.h"

namespace vantro {

class EmulatedLibrary : public UsbLibrary {
 public:
  static constexpr std::uint32_t kVersion = 0x01000000;

  explicit EmulatedLibrary(EmulatedDevice& device);
  explicit EmulatedLibrary(std::vector<EmulatedDevice*> devices);
  // Only this device, at the given place (its place on the bus of all of them).
  EmulatedLibrary(EmulatedDevice& device, std::string place);

  std::uint32_t MPUSBGetDLLVersion() override { return kVersion; }
  std::uint32_t MPUSBGetDeviceCount(const char* deviceId) override;
  PipeHandle MPUSBOpen(std::uint32_t instance, const char* deviceId, const char* endpoint,
                       std::uint32_t direction, std::uint32_t reserved) override;
  std::uint32_t MPUSBRead(PipeHandle pipe, void* data, std::uint32_t length,
                          std::uint32_t* lengthRead, std::uint32_t timeoutMs) override;
  std::uint32_t MPUSBWrite(PipeHandle pipe, const void* data, std::uint32_t length,
                           std::uint32_t* lengthSent, std::uint32_t timeoutMs) override;
  bool MPUSBClose(PipeHandle pipe) override;
  std::uint32_t GetLastError() const override { return lastError_; }
  std::vector<std::string> DevicePlaces(const char* deviceId) override;

  // The place of the k-th device (from 0): "emu-1", "emu-2", ...
  static std::string PlaceOf(std::size_t index);

  // Makes every open fail with ERROR_ACCESS_DENIED, as for a device node without permission.
  void SetAccessDenied(bool denied) { openFailure_ = denied ? ERROR_ACCESS_DENIED : 0; }
  // Makes every open fail with the given code (ERROR_BUSY: another program holds the
  // device); ERROR_SUCCESS lets opens succeed again.
  void SetOpenFailure(std::uint32_t error) { openFailure_ = error; }

  // The emulated device holds no claim to let go of between operations; the calls are
  // counted, for tests, and the next operation's first open drains the IN endpoint again.
  void EndOperation() override {
    ++endOperations_;
    operationStarted_ = false;
  }
  std::size_t endOperations() const { return endOperations_; }

  // For tests: pipes open now, and calls made so far.
  std::size_t openPipeCount() const { return pipes_.size(); }
  std::size_t openCalls() const { return openCalls_; }
  std::size_t closeCalls() const { return closeCalls_; }
  std::size_t libraryCalls() const { return libraryCalls_; }

 private:
  struct Pipe {
    std::uint32_t direction;
    EmulatedDevice* device;
    std::uint64_t generation;  // of the device it was opened on
  };
  // The device that an instance number opens, or none.
  EmulatedDevice* AttachedInstance(std::uint32_t instance) const;
  // The pipe, when it is open, of the right direction and on the device as it is now.
  const Pipe* UsablePipe(PipeHandle handle, std::uint32_t direction);
  std::uint32_t Fail(std::uint32_t error);
  void WaitForTransfer(EmulatedDevice& device, bool timedOut, std::uint32_t timeoutMs);
  static std::uint32_t ErrorFor(TransferOutcome outcome);
  void DrainQueuedReplies(EmulatedDevice& device);

  std::vector<EmulatedDevice*> devices_;
  bool operationStarted_ = false;    // an open since the last EndOperation
  std::vector<std::string> places_;  // of each device
  std::map<PipeHandle, Pipe> pipes_;
  PipeHandle nextHandle_ = 1;
  std::uint32_t lastError_ = ERROR_SUCCESS;
  std::uint32_t openFailure_ = ERROR_SUCCESS;
  std::size_t endOperations_ = 0;
  std::size_t openCalls_ = 0;
  std::size_t closeCalls_ = 0;
  std::size_t libraryCalls_ = 0;
};

// True for the device text "vid_04d8&pid_ff0b" in any case; the one identity the emulated and
// the real device carry.
bool MatchesVantroDeviceId(const char* deviceId);

}  // namespace vantro
