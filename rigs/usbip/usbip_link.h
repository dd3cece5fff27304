// One attachment of an EmulatedDevice to a USB/IP host (vhci-hcd): the device's side of the
// bus, from the bytes that arrive on the connection to the replies that go back, without the
// socket itself (the server owns that). It answers the standard control requests of endpoint 0
// itself (descriptors, SET_CONFIGURATION, GET_STATUS, halts) and carries the transfers of
// endpoint 1 to the device model: each OUT packet to ReceivePacket, each IN transfer to
// TakeReply. The host's SET_ADDRESS never arrives here (vhci-hcd answers it).
//
// Time. Every reply is due when the device's clock reaches the end of its transfer by the
// timing model (EmulatedDevice::transferEnd()); the link lets the clock get there at once
// (DeviceClock::AdvanceTo, which a counting clock jumps and a real-time clock leaves to pass by
// itself), and the server sends the reply once the clock says it is due. Control transfers
// take no device time. An IN transfer that finds no reply stays pending, as a device that
// answers NAK does, until a later packet brings a reply or the host unlinks it (its time-out);
// an OUT transfer that the device does not take (a scripted time-out) stays pending likewise.
//
// A halted endpoint (after a stall) stalls every transfer until the host clears the halt
// (CLEAR_FEATURE(ENDPOINT_HALT)) or sets the configuration again, as the chip's endpoint
// stays halted until then.
//
// Leaving. When the device takes ResetDevice it leaves the bus after the OUT transfer that
// carried the command has ended; when it departs (a scripted detach) it leaves at once and
// the transfer never ends. The link then says so (leaving()), and the server closes the
// connection: to the host that is the unplug.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "emulator/emulated_device.h"
#include "rigs/usbip/usbip_protocol.h"

namespace vantro {

enum class LeaveReason { Reset, Departure };

struct UsbipLeaving {
  LeaveReason reason = LeaveReason::Reset;
  DeviceDuration at{};  // device time from which the connection closes
};

class UsbipLink {
 public:
  explicit UsbipLink(EmulatedDevice& device);
  ~UsbipLink();
  UsbipLink(const UsbipLink&) = delete;
  UsbipLink& operator=(const UsbipLink&) = delete;

  // Takes bytes as they arrive on the connection, in any pieces. False when the stream holds
  // something that is not a USB/IP request: the connection is broken and must be closed.
  bool Receive(std::span<const std::uint8_t> bytes);

  // The device time at which the next reply is due, if one waits.
  std::optional<DeviceDuration> nextDue() const;
  // The replies due by `now`, in order, each a header with its data, ready to send.
  std::vector<std::vector<std::uint8_t>> TakeDue(DeviceDuration now);

  // Set once the device has left the bus (reset or departure).
  std::optional<UsbipLeaving> leaving() const { return leaving_; }

 private:
  struct Scheduled {
    std::uint32_t seqnum;  // of the submit it answers, or of the unlink
    std::vector<std::uint8_t> bytes;
    DeviceDuration due;
    bool isSubmitReply;
  };
  struct PendingIn {
    std::uint32_t seqnum;
    std::uint32_t length;
  };

  void HandleRequest(const usbip::Request& request, std::span<const std::uint8_t> data);
  void HandleSubmit(const usbip::CmdSubmit& request, std::span<const std::uint8_t> data);
  void HandleUnlink(const usbip::CmdUnlink& request);
  void HandleControl(const usbip::CmdSubmit& request, std::span<const std::uint8_t> data);
  void HandleOut(const usbip::CmdSubmit& request, std::span<const std::uint8_t> data);
  // Tries to complete the IN transfer; false when it must wait for a reply.
  bool TryIn(const PendingIn& transfer);
  void RetryPendingIns();
  void Depart();

  void Complete(std::uint32_t seqnum, std::int32_t status, std::uint32_t actualLength,
                std::span<const std::uint8_t> inData, DeviceDuration due);
  void Schedule(Scheduled reply);
  // The halt flag of endpoint 1's OUT or IN side; nothing for any other endpoint.
  bool* HaltOf(std::uint16_t endpointAddress);

  EmulatedDevice& device_;
  std::vector<std::uint8_t> input_;
  std::deque<Scheduled> scheduled_;  // ordered by due
  std::deque<PendingIn> pendingIn_;
  std::vector<std::uint32_t> pendingOut_;
  std::optional<UsbipLeaving> leaving_;
  bool resetTaken_ = false;
  std::uint8_t configuration_ = 0;
  bool outHalted_ = false;
  bool inHalted_ = false;
};

}  // namespace vantro
