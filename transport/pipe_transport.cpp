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

PipeHandle PipeTransport::OpenPipe(std::uint32_t direction) {
  const PipeHandle pipe =
      library_.MPUSBOpen(instance, DeviceIdString.data(), EndpointName.data(), direction, 0);
  if (pipe == INVALID_HANDLE_VALUE)
    lastOpenError_ = library_.GetLastError();
  // A device node that may not be opened would otherwise fail in silence; say so once.
  if (pipe == INVALID_HANDLE_VALUE && library_.GetLastError() == ERROR_ACCESS_DENIED &&
      !permissionReported_) {
    permissionReported_ = true;
    LogError(window_, "no permission to open the USB device");
  }
  return pipe;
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

  OutPipe = OpenPipe(WriteDirection);
  InPipe = OpenPipe(ReadDirection);
  if (OutPipe == INVALID_HANDLE_VALUE || InPipe == INVALID_HANDLE_VALUE) {
    LogInfo(window_, "USB Error, no pipes");
    if (OutPipe != INVALID_HANDLE_VALUE)
      library_.MPUSBClose(OutPipe);
    if (InPipe != INVALID_HANDLE_VALUE)
      library_.MPUSBClose(InPipe);
    OutPipe = INVALID_HANDLE_VALUE;
    InPipe = INVALID_HANDLE_VALUE;
    return kExchangeNoPipe;
  }

  std::uint32_t replyCount = replyLength;
  const std::int32_t code = ExchangePacket(SendBuffer, sendLength, ReceiveBuffer, replyCount,
                                           kWriteTimeoutMs, kReadTimeoutMs);
  if (code != kExchangeComplete) {
    LogInfo(window_, "USB Error :" + std::to_string(code));
  }
  ClosePipes();
  return code;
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
  const std::uint32_t error = library_.GetLastError();
  if (error == ERROR_INVALID_HANDLE) {
    ClosePipes();
    return;
  }
  window_.ShowNotice("Error Code :" + std::to_string(error));
}

}  // namespace vantro
