// The device link: device counting and one packet exchange per transaction over the two pipes
// of endpoint 1. Both pipes are opened and closed around every single exchange. The packet
// buffers, the pipes and the device instance are the link's own; what goes wrong is told to
// the link's observer as it happens, as one failure with the library's code, the backend's
// error name and what was being done, and the latest one stays readable.
//
// Beyond the vendor program's link: a run of exchanges can be made to stop talking to a
// device that has stopped answering, and a reply that came too late is drained from the IN
// endpoint before the next exchange, so that every reply read belongs to the packet just sent.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "transport/usb_library.h"

namespace vantro {

inline constexpr std::size_t kPacketBufferSize = 65;
using PacketBuffer = std::array<std::uint8_t, kPacketBufferSize>;

// Fixed at build time: the device identity and the endpoint, both zero-terminated in 65 chars.
inline constexpr std::array<char, 65> DeviceIdString = {"vid_04d8&pid_ff0b"};
inline constexpr std::array<char, 65> EndpointName = {"\\MCHP_EP1"};

inline constexpr std::uint32_t kWriteTimeoutMs = 100;
inline constexpr std::uint32_t kReadTimeoutMs = 1000;

// Why the pipes of a transaction could not be opened.
enum class OpenFailure {
  None,          // they opened
  AccessDenied,  // the device node may not be opened (ERROR_ACCESS_DENIED)
  Busy,          // another program holds the device (ERROR_BUSY)
  NoDriver,      // the device is bound to no driver the library opens (ERROR_NOT_SUPPORTED)
  Other,         // no such device, or any other reason
};

// One thing that went wrong on the link.
struct LinkFailure {
  enum class Kind {
    None,            // nothing went wrong
    OpenRefused,     // a pipe did not open; `open` says why
    TransferFailed,  // the write or the read failed (stall, time-out, ...)
    DeviceLost,      // the write or the read found the handle lost: the device has gone
  };
  Kind kind = Kind::None;
  OpenFailure open = OpenFailure::None;
  std::uint32_t code = ERROR_SUCCESS;  // the library's last-error code
  UsbErrorDetail detail;               // the backend's error name and what it was doing
  std::string doing;                   // "opening the pipes", "the write", "the read"

  explicit operator bool() const { return kind != Kind::None; }
};

// "Error Code :31 (LIBUSB_ERROR_PIPE: the device stalled endpoint 0x81 on a read)": the code
// as the window's box shows it, and what the backend knows of it. Without a backend's detail,
// "Error Code :31 (on the read)".
std::string DescribeFailure(const LinkFailure& failure);

// Told of each failure as it happens, on the thread of the exchange, before the exchange
// returns; and of the link's diagnostic lines.
class LinkObserver {
 public:
  virtual ~LinkObserver() = default;
  virtual void LinkFailed(const LinkFailure& failure) = 0;
  virtual void LinkDiagnostic(const std::string& /*text*/) {}
};

// Result codes of ExchangePacket (and of UsbTransaction).
inline constexpr std::int32_t kExchangeNoPipe = 0;    // a pipe is not open; nothing moved
inline constexpr std::int32_t kExchangeComplete = 1;  // written, and the whole reply read
inline constexpr std::int32_t kExchangeShort = 2;     // written, fewer reply bytes than expected
inline constexpr std::int32_t kExchangeFailed = 100;  // write or read failed, or over-long reply

class PipeTransport {
 public:
  PipeTransport(UsbLibrary& library, LinkObserver& observer);
  PipeTransport(const PipeTransport&) = delete;
  PipeTransport& operator=(const PipeTransport&) = delete;

  // The library's version number and the number of attached devices (taken as signed: a
  // count that reads negative is none).
  std::uint32_t LibraryVersion();
  std::int32_t CountDevices();

  // Whether transactions go to the device: detection allows them when it has counted a
  // device. While not allowed, a transaction does nothing.
  void AllowExchanges(bool allowed) { exchangesAllowed_ = allowed; }
  bool exchangesAllowed() const { return exchangesAllowed_; }

  // One complete exchange: lets fill set the command's bytes of the send buffer (the others
  // keep what earlier commands left), sends its first sendLength bytes and reads up to
  // replyLength bytes into the receive buffer. The buffer is filled in any case; the
  // exchange does nothing while exchanges are not allowed. Returns the exchange's code; 0 when
  // it was skipped or no pipe opened.
  template <typename Fill>
  std::int32_t UsbTransaction(Fill&& fill, std::uint8_t sendLength, std::uint8_t replyLength) {
    fill(sendBuffer_);
    return UsbTransaction(sendLength, replyLength);
  }
  // The same with the send buffer as it stands.
  std::int32_t UsbTransaction(std::uint8_t sendLength, std::uint8_t replyLength);

  // Program-wide packet buffers: zero at start, never cleared.
  const PacketBuffer& sendBuffer() const { return sendBuffer_; }
  const PacketBuffer& receiveBuffer() const { return receiveBuffer_; }

  // While on (an upload), the first exchange that fails in its write or read (after the
  // notice box, or on a lost handle) stops the talk: every later exchange fails at once with
  // the same code, without touching the bus and without another failure. Switching it off
  // (or on again) talks to the bus again.
  void StopAfterFirstFailure(bool on);
  bool stopped() const { return stoppedCode_ != 0; }

  // The failure of the latest transaction that went to the library; none after one that
  // went through, and after ForgetFailure.
  const LinkFailure& lastFailure() const { return lastFailure_; }
  void ForgetFailure() { lastFailure_ = {}; }

  // The packets that went out to the device since the link was made: the exchanges that
  // reached the open pipes (whether or not a reply came), not those that were skipped, found no
  // pipe or failed at once after a stop.
  std::uint64_t packetsSent() const { return packetsSent_; }

  // The front end calls this when an operation (one button, one command) has ended: the
  // library may then let go of the device until the next one.
  void EndOperation();

  // The device instance that the pipes are opened on: 0 (the first matching device) unless a
  // front end that addresses one of several devices sets it.
  void SetInstance(std::uint32_t instance) { instance_ = instance; }
  std::uint32_t instance() const { return instance_; }

  // Open only inside a transaction.
  bool pipesOpen() const {
    return outPipe_ != INVALID_HANDLE_VALUE || inPipe_ != INVALID_HANDLE_VALUE;
  }

 private:
  friend class PipeTransportTestAccess;

  PipeHandle OpenPipe(std::uint32_t direction, OpenFailure& failure);
  void ClosePipes();
  void DrainLateReplies();
  void Failed(LinkFailure failure);
  // The write and the read on the open pipes, summed up in a result code (see above).
  std::int32_t ExchangePacket(PacketBuffer packet, std::uint32_t sendLength, PacketBuffer& reply,
                              std::uint32_t& replyLength, std::uint32_t writeTimeoutMs,
                              std::uint32_t readTimeoutMs);
  // Reacts to a failed write or read: a lost handle closes both pipes and tells of a lost
  // device, any other reason of a failed transfer.
  void HandleUsbError(const char* doing);

  UsbLibrary& library_;
  LinkObserver& observer_;
  PacketBuffer sendBuffer_{};
  PacketBuffer receiveBuffer_{};
  bool exchangesAllowed_ = false;
  std::uint32_t instance_ = 0;
  PipeHandle outPipe_ = INVALID_HANDLE_VALUE;
  PipeHandle inPipe_ = INVALID_HANDLE_VALUE;
  LinkFailure lastFailure_;
  // Set by a failed or short exchange: a reply may still be on its way.
  bool drainBeforeNextExchange_ = false;
  // A failed write or read in HandleUsbError's hands: set while an exchange runs.
  bool usbErrorHandled_ = false;
  bool stopAfterFirstFailure_ = false;
  std::int32_t stoppedCode_ = 0;  // nonzero: the code every later exchange fails with
  std::uint64_t packetsSent_ = 0;
};

}  // namespace vantro
