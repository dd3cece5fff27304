/*
 * Turns pipe calls into transfers on in-process device models. An open picks an attached device by
 * instance number and stores a pipe with that device's generation. A write or read looks the pipe
 * up again, hands over a packet or takes a queued reply, waits on the device's clock and only then
 * turns the outcome into a result and last-error code. Devices are held as plain pointers, so they
 * must outlive the library.
 */
#include "emulator/emulated_library.h"

#include <strings.h>
#include <algorithm>
#include <cstring>

namespace vantro {

bool MatchesVantroDeviceId(const char* deviceId) {
  return deviceId != nullptr && strcasecmp(deviceId, "vid_04d8&pid_ff0b") == 0;
}

// The last-error code a real library leaves for a transfer that did not go through.
std::uint32_t EmulatedLibrary::ErrorFor(TransferOutcome outcome) {
  switch (outcome) {
    case TransferOutcome::Stall:
      return ERROR_GEN_FAILURE;
    case TransferOutcome::TimeOut:
      return ERROR_SEM_TIMEOUT;
    case TransferOutcome::Gone:
    case TransferOutcome::Ok:
      break;
  }
  return ERROR_INVALID_HANDLE;
}

EmulatedLibrary::EmulatedLibrary(EmulatedDevice& device)
    : EmulatedLibrary(std::vector<EmulatedDevice*>{&device}) {}

EmulatedLibrary::EmulatedLibrary(std::vector<EmulatedDevice*> devices)
    : devices_(std::move(devices)) {
  for (std::size_t index = 0; index < devices_.size(); ++index)
    places_.push_back(PlaceOf(index));
}

EmulatedLibrary::EmulatedLibrary(EmulatedDevice& device, std::string place)
    : devices_{&device}, places_{std::move(place)} {}

std::string EmulatedLibrary::PlaceOf(std::size_t index) {
  return "emu-" + std::to_string(index + 1);
}

// Detached devices use up no number, because seen++ runs only after attached() holds. With three
// devices of which the first is detached, instance 0 is the second and instance 1 the third; a
// higher instance gives null.
EmulatedDevice* EmulatedLibrary::AttachedInstance(std::uint32_t instance) const {
  std::uint32_t seen = 0;
  for (EmulatedDevice* device : devices_) {
    if (device->attached() && seen++ == instance)
      return device;
  }
  return nullptr;
}

std::vector<std::string> EmulatedLibrary::DevicePlaces(const char* deviceId) {
  ++libraryCalls_;
  std::vector<std::string> places;
  if (!MatchesVantroDeviceId(deviceId))
    return places;
  // Places come out in the order that AttachedInstance counts, so entry n belongs to instance n. A
  // device keeps its place when an earlier one leaves.
  for (std::size_t index = 0; index < devices_.size(); ++index) {
    if (devices_[index]->attached())
      places.push_back(places_[index]);
  }
  return places;
}

// For an unanswered transfer transferEnd() is the time of submission: submitted at 100 ms with a
// 50 ms time-out, the call returns at 150 ms.
void EmulatedLibrary::WaitForTransfer(EmulatedDevice& device, bool timedOut,
                                      std::uint32_t timeoutMs) {
  // The call returns when the transfer has ended, or when the caller's time-out has run out
  // for a transfer that the device leaves unanswered.
  const DeviceDuration end =
      timedOut ? device.transferEnd() + std::chrono::milliseconds(timeoutMs) : device.transferEnd();
  device.clock().WaitUntil(end);
}

// Returns the 0 by which writes and reads report failure. Successful calls do not reset
// lastError_, so an older code stays visible after them.
std::uint32_t EmulatedLibrary::Fail(std::uint32_t error) {
  lastError_ = error;
  return 0;
}

std::uint32_t EmulatedLibrary::MPUSBGetDeviceCount(const char* deviceId) {
  ++libraryCalls_;
  if (!MatchesVantroDeviceId(deviceId))
    return 0;
  return static_cast<std::uint32_t>(std::count_if(
      devices_.begin(), devices_.end(), [](const EmulatedDevice* d) { return d->attached(); }));
}

PipeHandle EmulatedLibrary::MPUSBOpen(std::uint32_t instance, const char* deviceId,
                                      const char* endpoint, std::uint32_t direction,
                                      std::uint32_t /*reserved*/) {
  ++libraryCalls_;
  ++openCalls_;
  EmulatedDevice* device = MatchesVantroDeviceId(deviceId) ? AttachedInstance(instance) : nullptr;
  if (device == nullptr) {
    lastError_ = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  if (endpoint == nullptr || std::strcmp(endpoint, "\\MCHP_EP1") != 0 ||
      (direction != WriteDirection && direction != ReadDirection)) {
    lastError_ = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  // Tested after device and endpoint, so the set code shows only on an open that would otherwise
  // succeed; a missing device still gives ERROR_FILE_NOT_FOUND.
  if (openFailure_ != ERROR_SUCCESS) {
    lastError_ = openFailure_;
    return INVALID_HANDLE_VALUE;
  }
  // An open that failed above leaves the drain to the next one. Later opens in the same operation
  // must not drain, since they could drop a reply that is still wanted.
  if (!operationStarted_) {
    operationStarted_ = true;
    DrainQueuedReplies(*device);
  }
  // Handles count up and are not reused, so a closed handle does not come to name a later pipe.
  const PipeHandle handle = nextHandle_++;
  pipes_[handle] = Pipe{direction, device, device->generation()};
  return handle;
}

// As the libusb backend does after it has claimed the device: replies that an earlier
// operation (or another program, killed mid-exchange) left on the IN endpoint are read and
// dropped, each costing its IN transfer. The model knows its queue, so an empty one costs
// nothing here, where a real bus spends the drain read's short time-out.
void EmulatedLibrary::DrainQueuedReplies(EmulatedDevice& device) {
  // The bound keeps the drain finite; a failed transfer ends it early.
  for (int read = 0; read < kMaxDrainedReplies && device.queuedReplies() != 0; ++read) {
    TransferOutcome outcome = TransferOutcome::Ok;
    const bool taken = device.TakeReply(&outcome).has_value();
    WaitForTransfer(device, !taken || outcome == TransferOutcome::TimeOut, kDrainTimeoutMs);
    if (!taken || outcome != TransferOutcome::Ok)
      return;
  }
}

const EmulatedLibrary::Pipe* EmulatedLibrary::UsablePipe(PipeHandle handle,
                                                         std::uint32_t direction) {
  // A device that left and came back has a new generation, so its old pipes are refused even while
  // it is attached. Their entries stay in pipes_ until closed.
  const auto it = pipes_.find(handle);
  if (it == pipes_.end() || it->second.direction != direction)
    return nullptr;
  const EmulatedDevice& device = *it->second.device;
  if (it->second.generation != device.generation() || !device.attached())
    return nullptr;
  return &it->second;
}

std::uint32_t EmulatedLibrary::MPUSBWrite(PipeHandle pipe, const void* data, std::uint32_t length,
                                          std::uint32_t* lengthSent, std::uint32_t timeoutMs) {
  ++libraryCalls_;
  if (lengthSent)
    *lengthSent = 0;
  const Pipe* open = UsablePipe(pipe, WriteDirection);
  if (open == nullptr)
    return Fail(ERROR_INVALID_HANDLE);

  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const TransferOutcome outcome =
      open->device->ReceivePacket(std::span<const std::uint8_t>(bytes, length));
  WaitForTransfer(*open->device, outcome == TransferOutcome::TimeOut, timeoutMs);
  if (outcome != TransferOutcome::Ok)
    return Fail(ErrorFor(outcome));
  if (lengthSent)
    *lengthSent = length;
  return 1;
}

std::uint32_t EmulatedLibrary::MPUSBRead(PipeHandle pipe, void* data, std::uint32_t length,
                                         std::uint32_t* lengthRead, std::uint32_t timeoutMs) {
  ++libraryCalls_;
  if (lengthRead)
    *lengthRead = 0;
  // Handle and direction are checked here without UsablePipe, so that a zero-length read still
  // succeeds on a pipe whose device has since reset.
  const auto it = pipes_.find(pipe);
  if (it == pipes_.end() || it->second.direction != ReadDirection) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  // A read of nothing succeeds at once without touching the bus (the reset's reply).
  if (length == 0)
    return 1;
  const Pipe* open = UsablePipe(pipe, ReadDirection);
  if (open == nullptr)
    return Fail(ERROR_INVALID_HANDLE);

  TransferOutcome outcome = TransferOutcome::Ok;
  std::optional<std::vector<std::uint8_t>> reply = open->device->TakeReply(&outcome);
  // An Ok outcome without a reply counts as a time-out too, both for this wait and for the error
  // code below.
  WaitForTransfer(*open->device,
                  outcome == TransferOutcome::TimeOut || (outcome == TransferOutcome::Ok && !reply),
                  timeoutMs);
  if (outcome != TransferOutcome::Ok)
    return Fail(ErrorFor(outcome));
  if (!reply)
    return Fail(ERROR_SEM_TIMEOUT);
  // More than the host asked for overflows the transfer, as on a real bus.
  if (reply->size() > length)
    return Fail(ERROR_GEN_FAILURE);
  std::copy(reply->begin(), reply->end(), static_cast<std::uint8_t*>(data));
  if (lengthRead)
    *lengthRead = static_cast<std::uint32_t>(reply->size());
  return 1;
}

bool EmulatedLibrary::MPUSBClose(PipeHandle pipe) {
  ++libraryCalls_;
  // The result of a failed open is not counted in closeCalls_; an unknown or already closed handle
  // is counted but gives false.
  if (pipe == INVALID_HANDLE_VALUE)
    return false;
  ++closeCalls_;
  return pipes_.erase(pipe) == 1;
}

}  // namespace vantro
