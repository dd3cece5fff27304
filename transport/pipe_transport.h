// The device link: device counting and one packet exchange per transaction over the two pipes
// of endpoint 1. Both pipes are opened and closed around every single exchange.
//
// Beyond the vendor program's link: an open refused for lack of permission or because another
// program holds the device is reported (log line and notice box, once per detection); a run of
// exchanges can be made to stop talking to a device that has stopped answering; and a reply
// that came too late is drained from the IN endpoint before the next exchange, so that every
// reply read belongs to the packet just sent.
#pragma once

#include <array>
#include <cstdint>

#include "core/window.h"
#include "transport/usb_library.h"

namespace vantro {

inline constexpr std::size_t kPacketBufferSize = 65;
using PacketBuffer = std::array<std::uint8_t, kPacketBufferSize>;

// Fixed at build time: the device identity and the endpoint, both zero-terminated in 65 chars.
inline constexpr std::array<char, 65> DeviceIdString = {"vid_04d8&pid_ff0b"};
inline constexpr std::array<char, 65> EndpointName = {"\\MCHP_EP1"};

inline constexpr std::uint32_t kWriteTimeoutMs = 100;
inline constexpr std::uint32_t kReadTimeoutMs = 1000;

// What the user is told when the device cannot be opened.
inline constexpr const char* kNoPermissionLogLine = "no permission to open the USB device";
inline constexpr const char* kNoPermissionNotice =
    "No permission to open the USB device 04D8:FF0B. Install the udev rule (see the README) and "
    "plug the device in again.";
inline constexpr const char* kDeviceBusyLogLine = "the USB device is in use by another program";
inline constexpr const char* kDeviceBusyNotice =
    "The USB device 04D8:FF0B is in use by another program. Close that program and try again.";

// Why the pipes of the latest transaction that tried to open them could not be opened.
enum class OpenFailure {
  None,          // they opened (or no transaction has tried since the last detection)
  AccessDenied,  // the device node may not be opened (ERROR_ACCESS_DENIED)
  Busy,          // another program holds the device (ERROR_BUSY)
  Other,         // no such device, or any other reason
};

// Result codes of ExchangePacket (and of UsbTransaction).
inline constexpr std::int32_t kExchangeNoPipe = 0;    // a pipe is not open; nothing moved
inline constexpr std::int32_t kExchangeComplete = 1;  // written, and the whole reply read
inline constexpr std::int32_t kExchangeShort = 2;     // written, fewer reply bytes than expected
inline constexpr std::int32_t kExchangeFailed = 100;  // write or read failed, or over-long reply

class PipeTransport {
 public:
  PipeTransport(UsbLibrary& library, WindowPort& window);
  PipeTransport(const PipeTransport&) = delete;
  PipeTransport& operator=(const PipeTransport&) = delete;

  // Reports the library version (diagnostic) and counts the attached devices. False, with the
  // log line "##  NO device detected!", when none is attached.
  bool DetectDevices();

  // One complete exchange: sends the first sendLength bytes of SendBuffer and reads up to
  // replyLength bytes into ReceiveBuffer. Does nothing while neither flag is set. Returns the
  // exchange's code; 0 when it was skipped or no pipe opened. Callers that only read
  // ReceiveBuffer afterwards may ignore it.
  std::int32_t UsbTransaction(std::uint8_t sendLength, std::uint8_t replyLength);

  // The write and the read on the open pipes, summed up in a result code (see above).
  std::int32_t ExchangePacket(PacketBuffer packet, std::uint32_t sendLength, PacketBuffer& reply,
                              std::uint32_t& replyLength, std::uint32_t writeTimeoutMs,
                              std::uint32_t readTimeoutMs);

  // Reacts to a failed write or read: a lost handle closes both pipes silently, any other
  // reason shows the notice box "Error Code :" with the code.
  void HandleUsbError();

  // While on (an upload), the first exchange that fails in its write or read (after the
  // notice box, or on a lost handle) stops the talk: every later exchange fails at once with
  // the same code, without touching the bus and without another box. Switching it off (or
  // on again) talks to the bus again.
  void StopAfterFirstFailure(bool on);
  bool stopped() const { return stoppedCode_ != 0; }

  // Why the latest transaction's pipes did not open; None after detection and after an open
  // that worked.
  OpenFailure lastOpenFailure() const { return lastOpenFailure_; }

  // The front end calls this when an operation (one button, one command) has ended: the
  // library may then let go of the device until the next one.
  void EndOperation();

  // The device instance that the pipes are opened on: 0 (the first matching device) unless a
  // front end that addresses one of several devices sets it.
  std::uint32_t instance = 0;

  // The library's last-error code after the latest pipe open that failed (ERROR_SUCCESS
  // while none has): ERROR_ACCESS_DENIED and ERROR_BUSY tell a front end why a device that is
  // attached did not answer.
  std::uint32_t lastOpenError() const { return lastOpenError_; }

  // Program-wide packet buffers: zero at start, never cleared.
  PacketBuffer SendBuffer{};
  PacketBuffer ReceiveBuffer{};

  // Written only by detection; a transaction runs only while one of them is set.
  bool DeviceFound = false;
  bool BootloaderFound = false;

  // Open only inside a transaction; INVALID_HANDLE_VALUE between transactions.
  PipeHandle OutPipe = INVALID_HANDLE_VALUE;
  PipeHandle InPipe = INVALID_HANDLE_VALUE;

 private:
  PipeHandle OpenPipe(std::uint32_t direction, OpenFailure& failure);
  void ReportOpenFailure(OpenFailure failure);
  void ClosePipes();
  void DrainLateReplies();

  UsbLibrary& library_;
  WindowPort& window_;
  // A denied or busy open is reported once per detection.
  bool permissionReported_ = false;
  bool busyReported_ = false;
  OpenFailure lastOpenFailure_ = OpenFailure::None;
  // Set by a failed or short exchange: a reply may still be on its way.
  bool drainBeforeNextExchange_ = false;
  // A failed write or read in HandleUsbError's hands: set while an exchange runs.
  bool usbErrorHandled_ = false;
  bool stopAfterFirstFailure_ = false;
  std::int32_t stoppedCode_ = 0;  // nonzero: the code every later exchange fails with

  std::uint32_t lastOpenError_ = ERROR_SUCCESS;
};

}  // namespace vantro
