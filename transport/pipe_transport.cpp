#include "transport/pipe_transport.h"

#include <cstdio>
#include <string>

#include "core/log.h"
#include "core/runtime_failure.h"

namespace vantro {

PipeTransport::PipeTransport(UsbLibrary& library, WindowPort& window)
    : library_(library), window_(window) {}

bool PipeTransport::DetectDevices() {
  permissionReported_ = false;
  busyReported_ = false;
  lastOpenFailure_ = OpenFailure::None;

  char version[9];
  std::snprintf(version, sizeof version, "%08X", library_.MPUSBGetDLLVersion());
  LogInfo(window_, std::string("-- USB-DLL-Version : ") + version);

  const auto count = static_cast<std::int32_t>(library_.MPUSBGetDeviceCount(DeviceIdString.data()));
  if (count >= 1) {
    LogInfo(window_, "-- " + std::to_string(count) + " device(s) detected");
    return true;
  }
  LogError(window_, " NO device detected!");
  return false;
}

PipeHandle PipeTransport::OpenPipe(std::uint32_t direction, OpenFailure& failure) {
  const PipeHandle pipe =
      library_.MPUSBOpen(instance, DeviceIdString.data(), EndpointName.data(), direction, 0);
  if (pipe == INVALID_HANDLE_VALUE)
    lastOpenError_ = library_.GetLastError();
  if (pipe == INVALID_HANDLE_VALUE && failure == OpenFailure::None) {
    switch (library_.GetLastError()) {
      case ERROR_ACCESS_DENIED:
        failure = OpenFailure::AccessDenied;
        break;
      case ERROR_BUSY:
        failure = OpenFailure::Busy;
        break;
      default:
        failure = OpenFailure::Other;
        break;
    }
  }
  return pipe;
}

// A device that may not be opened, or that another program holds, would otherwise fail in
// silence; the log may be hidden (no bootloader answered yet), so a box says it as well.
void PipeTransport::ReportOpenFailure(OpenFailure failure) {
  if (failure == OpenFailure::AccessDenied && !permissionReported_) {
    permissionReported_ = true;
    LogError(window_, kNoPermissionLogLine);
    window_.ShowNotice(kNoPermissionNotice);
  }
  if (failure == OpenFailure::Busy && !busyReported_) {
    busyReported_ = true;
    LogError(window_, kDeviceBusyLogLine);
    window_.ShowNotice(kDeviceBusyNotice);
  }
}

void PipeTransport::ClosePipes() {
  library_.MPUSBClose(OutPipe);
  library_.MPUSBClose(InPipe);
  OutPipe = INVALID_HANDLE_VALUE;
  InPipe = INVALID_HANDLE_VALUE;
}

std::int32_t PipeTransport::UsbTransaction(std::uint8_t sendLength, std::uint8_t replyLength) {
  if (!DeviceFound && !BootloaderFound) {
    return kExchangeNoPipe;
  }
  // The library writes the reply into the 65-byte buffer: never ask it for more.
  if (sendLength > kPacketBufferSize || replyLength > kPacketBufferSize) {
    throw RangeCheckFailure();
  }

  if (stoppedCode_ != 0) {
    return stoppedCode_;
  }

  OpenFailure failure = OpenFailure::None;
  OutPipe = OpenPipe(WriteDirection, failure);
  InPipe = OpenPipe(ReadDirection, failure);
  lastOpenFailure_ = failure;
  if (OutPipe == INVALID_HANDLE_VALUE || InPipe == INVALID_HANDLE_VALUE) {
    LogInfo(window_, "USB Error, no pipes");
    if (OutPipe != INVALID_HANDLE_VALUE)
      library_.MPUSBClose(OutPipe);
    if (InPipe != INVALID_HANDLE_VALUE)
      library_.MPUSBClose(InPipe);
    OutPipe = INVALID_HANDLE_VALUE;
    InPipe = INVALID_HANDLE_VALUE;
    ReportOpenFailure(failure);
    return kExchangeNoPipe;
  }

  if (drainBeforeNextExchange_) {
    DrainLateReplies();
  }
  std::uint32_t replyCount = replyLength;
  usbErrorHandled_ = false;
  const std::int32_t code = ExchangePacket(SendBuffer, sendLength, ReceiveBuffer, replyCount,
                                           kWriteTimeoutMs, kReadTimeoutMs);
  if (code != kExchangeComplete) {
    LogInfo(window_, "USB Error :" + std::to_string(code));
    // The device may still send the reply that did not come (or the rest of a short one).
    drainBeforeNextExchange_ = true;
  }
  if (usbErrorHandled_ && stopAfterFirstFailure_) {
    stoppedCode_ = code;
  }
  usbErrorHandled_ = false;
  ClosePipes();
  return code;
}

// Reads and drops what the device has queued on its IN endpoint: a reply that came after its
// exchange had given up would otherwise be read as the answer to the next packet. A drain
// read that finds nothing (it times out) is what is expected, so nothing is shown.
void PipeTransport::DrainLateReplies() {
  drainBeforeNextExchange_ = false;
  std::array<std::uint8_t, kPacketBufferSize - 1> scratch{};
  for (int read = 0; read < kMaxDrainedReplies; ++read) {
    std::uint32_t count = 0;
    if (library_.MPUSBRead(InPipe, scratch.data(), static_cast<std::uint32_t>(scratch.size()),
                           &count, kDrainTimeoutMs) == 0 ||
        count == 0) {
      return;
    }
  }
}

void PipeTransport::StopAfterFirstFailure(bool on) {
  stopAfterFirstFailure_ = on;
  stoppedCode_ = 0;
}

void PipeTransport::EndOperation() {
  library_.EndOperation();
}

std::int32_t PipeTransport::ExchangePacket(PacketBuffer packet, std::uint32_t sendLength,
                                           PacketBuffer& reply, std::uint32_t& replyLength,
                                           std::uint32_t writeTimeoutMs,
                                           std::uint32_t readTimeoutMs) {
  const std::uint32_t expectedLength = replyLength;
  if (OutPipe == INVALID_HANDLE_VALUE || InPipe == INVALID_HANDLE_VALUE) {
    return kExchangeNoPipe;
  }

  std::uint32_t sentLength = 0;
  if (library_.MPUSBWrite(OutPipe, packet.data(), sendLength, &sentLength, writeTimeoutMs) == 0) {
    HandleUsbError();
    return kExchangeFailed;
  }
  if (library_.MPUSBRead(InPipe, reply.data(), expectedLength, &replyLength, readTimeoutMs) == 0) {
    HandleUsbError();
    return kExchangeFailed;
  }

  const auto received = static_cast<std::int32_t>(replyLength);
  const auto expected = static_cast<std::int32_t>(expectedLength);
  if (received == expected) {
    return kExchangeComplete;
  }
  return received < expected ? kExchangeShort : kExchangeFailed;
}

void PipeTransport::HandleUsbError() {
  usbErrorHandled_ = true;
  const std::uint32_t error = library_.GetLastError();
  if (error == ERROR_INVALID_HANDLE) {
    ClosePipes();
    return;
  }
  window_.ShowNotice("Error Code :" + std::to_string(error));
}

}  // namespace vantro
