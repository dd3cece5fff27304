#include "transport/pipe_transport.h"

#include <string>

#include "core/runtime_failure.h"

namespace vantro {

std::string DescribeFailure(const LinkFailure& failure) {
  const UsbErrorDetail& detail = failure.detail;
  std::string text = "Error Code :" + std::to_string(failure.code) + " (";
  text += detail.what.empty() ? "on " + failure.doing : detail.what;
  // The call is shown only in front of an error name: with call "open" and name "E1" this adds ";
  // open: E1", while a call without a name is left out.
  if (!detail.name.empty())
    text += "; " + (detail.call.empty() ? std::string() : detail.call + ": ") + detail.name;
  return text + ")";
}

PipeTransport::PipeTransport(UsbLibrary& library, LinkObserver& observer)
    : library_(library), observer_(observer) {}

std::uint32_t PipeTransport::LibraryVersion() {
  return library_.MPUSBGetDLLVersion();
}

std::int32_t PipeTransport::CountDevices() {
  return static_cast<std::int32_t>(library_.MPUSBGetDeviceCount(DeviceIdString.data()));
}

void PipeTransport::Failed(LinkFailure failure) {
  // Stored before the observer is told, so that an observer that asks lastFailure() sees the
  // failure it is being told of.
  lastFailure_ = failure;
  observer_.LinkFailed(lastFailure_);
}

PipeHandle PipeTransport::OpenPipe(std::uint32_t direction, OpenFailure& failure) {
  const PipeHandle pipe =
      library_.MPUSBOpen(instance_, DeviceIdString.data(), EndpointName.data(), direction, 0);
  if (pipe == INVALID_HANDLE_VALUE && failure == OpenFailure::None) {
    switch (library_.GetLastError()) {
      case ERROR_ACCESS_DENIED:
        failure = OpenFailure::AccessDenied;
        break;
      case ERROR_BUSY:
        failure = OpenFailure::Busy;
        break;
      case ERROR_NOT_SUPPORTED:
        failure = OpenFailure::NoDriver;
        break;
      default:
        failure = OpenFailure::Other;
        break;
    }
    lastFailure_ = LinkFailure{LinkFailure::Kind::OpenRefused, failure, library_.GetLastError(),
                               library_.LastErrorDetail(), "opening the pipes"};
  }
  return pipe;
}

// A lost handle makes HandleUsbError close the pipes while the transaction is still running. The
// close at the end of UsbTransaction then passes INVALID_HANDLE_VALUE to the library.
void PipeTransport::ClosePipes() {
  library_.MPUSBClose(outPipe_);
  library_.MPUSBClose(inPipe_);
  outPipe_ = INVALID_HANDLE_VALUE;
  inPipe_ = INVALID_HANDLE_VALUE;
}

std::int32_t PipeTransport::UsbTransaction(std::uint8_t sendLength, std::uint8_t replyLength) {
  if (!exchangesAllowed_) {
    return kExchangeNoPipe;
  }
  // The library writes the reply into the 65-byte buffer: never ask it for more.
  if (sendLength > kPacketBufferSize || replyLength > kPacketBufferSize) {
    throw RangeCheckFailure();
  }

  if (stoppedCode_ != 0) {
    return stoppedCode_;
  }

  lastFailure_ = {};
  OpenFailure failure = OpenFailure::None;
  outPipe_ = OpenPipe(WriteDirection, failure);
  inPipe_ = OpenPipe(ReadDirection, failure);
  if (outPipe_ == INVALID_HANDLE_VALUE || inPipe_ == INVALID_HANDLE_VALUE) {
    observer_.LinkDiagnostic("USB Error, no pipes");
    if (outPipe_ != INVALID_HANDLE_VALUE)
      library_.MPUSBClose(outPipe_);
    if (inPipe_ != INVALID_HANDLE_VALUE)
      library_.MPUSBClose(inPipe_);
    outPipe_ = INVALID_HANDLE_VALUE;
    inPipe_ = INVALID_HANDLE_VALUE;
    observer_.LinkFailed(lastFailure_);
    return kExchangeNoPipe;
  }

  if (drainBeforeNextExchange_) {
    DrainLateReplies();
  }
  std::uint32_t replyCount = replyLength;
  usbErrorHandled_ = false;
  ++packetsSent_;
  const std::int32_t code = ExchangePacket(sendBuffer_, sendLength, receiveBuffer_, replyCount,
                                           kWriteTimeoutMs, kReadTimeoutMs);
  if (code != kExchangeComplete) {
    observer_.LinkDiagnostic("USB Error :" + std::to_string(code));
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
  // The bound keeps a device that goes on sending from holding up the next exchange without end.
  for (int read = 0; read < kMaxDrainedReplies; ++read) {
    std::uint32_t count = 0;
    if (library_.MPUSBRead(inPipe_, scratch.data(), static_cast<std::uint32_t>(scratch.size()),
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
  // The read overwrites replyLength with the count received, so the expected count is kept for the
  // comparison below.
  const std::uint32_t expectedLength = replyLength;
  if (outPipe_ == INVALID_HANDLE_VALUE || inPipe_ == INVALID_HANDLE_VALUE) {
    return kExchangeNoPipe;
  }

  std::uint32_t sentLength = 0;
  if (library_.MPUSBWrite(outPipe_, packet.data(), sendLength, &sentLength, writeTimeoutMs) == 0) {
    HandleUsbError("the write");
    return kExchangeFailed;
  }
  if (library_.MPUSBRead(inPipe_, reply.data(), expectedLength, &replyLength, readTimeoutMs) == 0) {
    HandleUsbError("the read");
    return kExchangeFailed;
  }

  const auto received = static_cast<std::int32_t>(replyLength);
  const auto expected = static_cast<std::int32_t>(expectedLength);
  // With 64 bytes expected, 64 received is complete, 12 is short (2) and 65 counts as failed
  // (100).
  if (received == expected) {
    return kExchangeComplete;
  }
  return received < expected ? kExchangeShort : kExchangeFailed;
}

void PipeTransport::HandleUsbError(const char* doing) {
  usbErrorHandled_ = true;
  // Code and detail are fetched before ClosePipes, whose own library calls could replace them.
  const std::uint32_t error = library_.GetLastError();
  const UsbErrorDetail detail = library_.LastErrorDetail();
  if (error == ERROR_INVALID_HANDLE) {
    ClosePipes();
    Failed(LinkFailure{LinkFailure::Kind::DeviceLost, OpenFailure::None, error, detail, doing});
    return;
  }
  Failed(LinkFailure{LinkFailure::Kind::TransferFailed, OpenFailure::None, error, detail, doing});
}

}  // namespace vantro
