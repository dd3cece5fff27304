/*
 * Turns a byte stream of USB/IP requests into calls on the emulated device and a time-ordered
 * queue of encoded replies. Receive cuts the stream into whole requests and passes each to the
 * submit or the unlink handler; submits then divide into control, OUT and IN paths. Replies are
 * not returned but go through Schedule into scheduled_, which the owner empties with nextDue and
 * TakeDue. An OUT packet may give the device something to say, so HandleOut also retries the INs
 * parked in pendingIn_. Once leaving_ is set, further submits are dropped.
 */
#include "rigs/usbip/usbip_link.h"

#include <algorithm>

#include "rigs/descriptors/usb_descriptors.h"

namespace vantro {
namespace {

// Standard requests (USB 2.0, table 9-4).
constexpr std::uint8_t kGetStatus = 0;
constexpr std::uint8_t kClearFeature = 1;
constexpr std::uint8_t kSetFeature = 3;
constexpr std::uint8_t kSetAddress = 5;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kGetConfiguration = 8;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint8_t kGetInterface = 10;
constexpr std::uint8_t kSetInterface = 11;

constexpr std::uint8_t kRecipientDevice = 0;
constexpr std::uint8_t kRecipientInterface = 1;
constexpr std::uint8_t kRecipientEndpoint = 2;
constexpr std::uint16_t kFeatureEndpointHalt = 0;
constexpr std::uint16_t kFeatureRemoteWakeup = 1;

// Far more than any transfer to this device: a larger length means a broken stream.
constexpr std::uint32_t kMaxTransferLength = 1 << 20;

}  // namespace

// The device calls back into this link when it resets, so it must outlive the link. The callback
// only raises a flag; HandleOut reads it after ReceivePacket has returned, when the end of the
// transfer is known.
UsbipLink::UsbipLink(EmulatedDevice& device) : device_(device) {
  device_.onReset = [this](DeviceMode) { resetTaken_ = true; };
}

UsbipLink::~UsbipLink() {
  // The callback captured this link's address, so it must not stay in the device after the link is
  // gone.
  device_.onReset = nullptr;
}

bool UsbipLink::Receive(std::span<const std::uint8_t> bytes) {
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  std::size_t consumed = 0;
  // One call may bring several requests or only a piece of one; each pass handles one complete
  // request.
  while (input_.size() - consumed >= usbip::kHeaderSize) {
    const std::span<const std::uint8_t, usbip::kHeaderSize> header(input_.data() + consumed,
                                                                   usbip::kHeaderSize);
    const std::optional<usbip::Request> request = usbip::DecodeRequest(header);
    if (!request)
      return false;
    std::size_t dataLength = 0;
    if (const auto* submit = std::get_if<usbip::CmdSubmit>(&*request)) {
      // Checked before the length is used, so a broken stream cannot make the link wait for, and
      // buffer, a huge payload.
      if (submit->transferBufferLength > kMaxTransferLength)
        return false;
      dataLength = usbip::DataLength(*submit);
    }
    // The header is here but its data is not complete: with a 48-byte header and 64 bytes of OUT
    // data, nothing is handled until 112 bytes are in. The header is decoded again on the next
    // call.
    if (input_.size() - consumed < usbip::kHeaderSize + dataLength)
      break;
    const std::span<const std::uint8_t> data(input_.data() + consumed + usbip::kHeaderSize,
                                             dataLength);
    // The data is a view into input_, which is why handled bytes are erased only after the loop.
    HandleRequest(*request, data);
    consumed += usbip::kHeaderSize + dataLength;
  }
  // What remains is the start of an unfinished request, and it must stay at the front for the next
  // call.
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(consumed));
  return true;
}

std::optional<DeviceDuration> UsbipLink::nextDue() const {
  if (scheduled_.empty())
    return std::nullopt;
  return scheduled_.front().due;
}

std::vector<std::vector<std::uint8_t>> UsbipLink::TakeDue(DeviceDuration now) {
  std::vector<std::vector<std::uint8_t>> due;
  // Looking at the front is enough because Schedule keeps the queue ordered by due time.
  while (!scheduled_.empty() && scheduled_.front().due <= now) {
    due.push_back(std::move(scheduled_.front().bytes));
    scheduled_.pop_front();
  }
  return due;
}

void UsbipLink::HandleRequest(const usbip::Request& request, std::span<const std::uint8_t> data) {
  if (const auto* unlink = std::get_if<usbip::CmdUnlink>(&request)) {
    HandleUnlink(*unlink);
  } else {
    HandleSubmit(std::get<usbip::CmdSubmit>(request), data);
  }
}

void UsbipLink::HandleSubmit(const usbip::CmdSubmit& request, std::span<const std::uint8_t> data) {
  // A device that has left answers nothing; the connection closes soon.
  if (leaving_)
    return;
  const DeviceDuration now = device_.clock().Now();
  if (request.ep == 0) {
    HandleControl(request, data);
    return;
  }
  // Only endpoint 1 exists besides endpoint 0, and it works only once the host has set a
  // configuration. The direction comes in its own field, so ep is 1 for both IN and OUT.
  if (request.ep != 1 || configuration_ == 0) {
    Complete(request.seqnum, usbip::kStatusStall, 0, {}, now);
    return;
  }
  if (request.direction == usbip::kDirectionOut) {
    HandleOut(request, data);
    return;
  }
  const PendingIn transfer{request.seqnum, request.transferBufferLength};
  // An IN that arrives while others wait must queue behind them without asking the device, or it
  // would take the reply meant for the oldest one.
  if (!pendingIn_.empty() || !TryIn(transfer))
    pendingIn_.push_back(transfer);
}

// Gives one packet to the device and turns the outcome into a reply, a parked transfer or a
// departure. Only a packet that was taken or stalled gets a reply.
void UsbipLink::HandleOut(const usbip::CmdSubmit& request, std::span<const std::uint8_t> data) {
  if (outHalted_) {
    Complete(request.seqnum, usbip::kStatusStall, 0, {}, device_.clock().Now());
    return;
  }
  switch (device_.ReceivePacket(data)) {
    case TransferOutcome::Ok:
      Complete(request.seqnum, usbip::kStatusOk, static_cast<std::uint32_t>(data.size()), {},
               device_.transferEnd());
      break;
    case TransferOutcome::Stall:
      // The halt outlasts this transfer: later OUTs are stalled above without reaching the device
      // until a control request clears the flag.
      outHalted_ = true;
      Complete(request.seqnum, usbip::kStatusStall, 0, {}, device_.transferEnd());
      break;
    case TransferOutcome::TimeOut:
      // The device never takes the packet: the host gives up and unlinks it.
      pendingOut_.push_back(request.seqnum);
      return;
    case TransferOutcome::Gone:
      // No reply is scheduled for this packet, so the host sees the transfer end only with the
      // connection.
      Depart();
      return;
  }
  // Tested after the switch so that the reply to the resetting packet is already scheduled. Both
  // that reply and the departure carry the same device time, transferEnd().
  if (resetTaken_) {
    // The command went out; the chip restarts and drops off the bus as the transfer ends.
    leaving_ = UsbipLeaving{LeaveReason::Reset, device_.transferEnd()};
    return;
  }
  // Runs after a stall as well as after a packet that was taken; INs that still find no reply
  // simply stay parked.
  RetryPendingIns();
}

// True means the transfer is finished with, whether by data, a stall or the device's departure,
// and must not be parked.
bool UsbipLink::TryIn(const PendingIn& transfer) {
  if (inHalted_) {
    Complete(transfer.seqnum, usbip::kStatusStall, 0, {}, device_.clock().Now());
    return true;
  }
  TransferOutcome outcome = TransferOutcome::Ok;
  // An empty result alone does not tell why there is no reply, so the outcome is examined first;
  // Ok without a reply means that the transfer waits.
  std::optional<std::vector<std::uint8_t>> reply = device_.TakeReply(&outcome);
  switch (outcome) {
    case TransferOutcome::Gone:
      Depart();
      return true;
    case TransferOutcome::Stall:
      inHalted_ = true;
      Complete(transfer.seqnum, usbip::kStatusStall, 0, {}, device_.transferEnd());
      return true;
    case TransferOutcome::TimeOut:
      return false;
    case TransferOutcome::Ok:
      break;
  }
  if (!reply)
    return false;
  // With room for 8 bytes and a reply of 64, the host gets the first 8 and an overflow status; the
  // rest is dropped, since the reply has already been taken from the device.
  if (reply->size() > transfer.length) {
    // The device sent more than the host asked for: the transfer fills and overflows.
    Complete(transfer.seqnum, usbip::kStatusOverflow, transfer.length,
             std::span<const std::uint8_t>(reply->data(), transfer.length), device_.transferEnd());
  } else {
    Complete(transfer.seqnum, usbip::kStatusOk, static_cast<std::uint32_t>(reply->size()), *reply,
             device_.transferEnd());
  }
  return true;
}

void UsbipLink::RetryPendingIns() {
  while (!leaving_ && !pendingIn_.empty()) {
    // A copy, because TryIn may call Depart, which empties the deque. For the same reason leaving_
    // is tested again before pop_front, which needs an element.
    const PendingIn oldest = pendingIn_.front();
    if (!TryIn(oldest) || leaving_)
      return;  // still waiting, or gone (which dropped every pending transfer)
    pendingIn_.pop_front();
  }
}

// Drops the parked transfers without answering them. Replies already in scheduled_ are left there
// for TakeDue.
void UsbipLink::Depart() {
  leaving_ = UsbipLeaving{LeaveReason::Departure, device_.clock().Now()};
  pendingIn_.clear();
  pendingOut_.clear();
}

// A submit still open is in one of three places: a parked IN, a parked OUT, or a finished transfer
// whose reply has not been taken by TakeDue. All three are searched, and being found in any of
// them decides the status.
void UsbipLink::HandleUnlink(const usbip::CmdUnlink& request) {
  const std::uint32_t target = request.unlinkSeqnum;
  bool found = false;
  const auto in = std::find_if(pendingIn_.begin(), pendingIn_.end(),
                               [&](const PendingIn& t) { return t.seqnum == target; });
  if (in != pendingIn_.end()) {
    pendingIn_.erase(in);
    found = true;
  }
  const auto out = std::find(pendingOut_.begin(), pendingOut_.end(), target);
  if (out != pendingOut_.end()) {
    pendingOut_.erase(out);
    found = true;
  }
  // A reply that has not gone out yet is cancelled with its transfer.
  const auto waiting = std::find_if(scheduled_.begin(), scheduled_.end(), [&](const Scheduled& s) {
    // The queue also holds unlink replies, which carry the unlink's own seqnum and must not be
    // cancelled here.
    return s.isSubmitReply && s.seqnum == target;
  });
  if (waiting != scheduled_.end()) {
    scheduled_.erase(waiting);
    found = true;
  }
  // Unlinked: ECONNRESET, and no RET_SUBMIT ever; already answered: status 0.
  const usbip::RetUnlink reply{request.seqnum, found ? usbip::kStatusUnlinked : usbip::kStatusOk};
  const auto header = usbip::Encode(reply);
  Schedule(Scheduled{request.seqnum, std::vector<std::uint8_t>(header.begin(), header.end()),
                     device_.clock().Now(), false});
}

// The pointer lets one lookup serve both GET_STATUS, which reads the flag, and the feature
// requests, which write it. Null makes the caller stall.
bool* UsbipLink::HaltOf(std::uint16_t endpointAddress) {
  if (endpointAddress == usb::kOutEndpoint)
    return &outHalted_;
  if (endpointAddress == usb::kInEndpoint)
    return &inHalted_;
  return nullptr;
}

// Each path ends in exactly one answer, done or stall, all due at the time of arrival. The type
// byte holds the direction in bit 7, the kind in bits 5 and 6 and the recipient in bits 0 to 4:
// 0x80 is a standard IN request to the device, 0x02 a standard OUT request to an endpoint.
void UsbipLink::HandleControl(const usbip::CmdSubmit& request, std::span<const std::uint8_t> data) {
  const usbip::SetupPacket setup = usbip::SetupPacket::From(request.setup);
  const DeviceDuration now = device_.clock().Now();
  const std::uint8_t recipient = setup.requestType & 0x1F;
  const bool standard = (setup.requestType & 0x60) == 0;
  const bool in = (setup.requestType & 0x80) != 0;

  const auto answer = [&](const std::vector<std::uint8_t>& bytes) {
    // Sends no more than the host asked for or has room for: a host that wants the first 8 bytes
    // of a longer descriptor gets just those, with status OK.
    const std::size_t length = std::min({bytes.size(), static_cast<std::size_t>(setup.length),
                                         static_cast<std::size_t>(request.transferBufferLength)});
    Complete(request.seqnum, usbip::kStatusOk, static_cast<std::uint32_t>(length),
             std::span<const std::uint8_t>(bytes.data(), length), now);
  };
  const auto done = [&] {
    Complete(request.seqnum, usbip::kStatusOk, static_cast<std::uint32_t>(data.size()), {}, now);
  };
  const auto stall = [&] { Complete(request.seqnum, usbip::kStatusStall, 0, {}, now); };

  if (!standard) {
    stall();
    return;
  }
  const std::uint8_t low = static_cast<std::uint8_t>(setup.value & 0xFF);
  switch (setup.request) {
    case kGetDescriptor: {
      if (!in || recipient != kRecipientDevice)
        return stall();
      // The high byte of value is the descriptor type and the low byte its index: 0x0302 asks for
      // string 2.
      switch (setup.value >> 8) {
        case usb::kDeviceDescriptorType:
          return answer(usb::DeviceDescriptor());
        case usb::kConfigurationDescriptorType:
          if (low != 0)
            return stall();
          return answer(usb::ConfigurationDescriptor(device_.timing().endpoints));
        case usb::kStringDescriptorType:
          if (const auto text = usb::StringDescriptor(low))
            return answer(*text);
          return stall();
        default:
          // A full-speed-only device has no device_qualifier (USB 2.0, 9.6.2) and no BOS.
          return stall();
      }
    }
    case kSetConfiguration:
      // The full 16-bit value is compared before only its low byte is stored. Value 0 is accepted
      // and unconfigures the device, after which endpoint 1 stalls.
      if (setup.value != 0 && setup.value != usb::kConfigurationValue)
        return stall();
      configuration_ = low;
      outHalted_ = false;
      inHalted_ = false;
      return done();
    case kGetConfiguration:
      return answer({configuration_});
    case kSetInterface:
      if (configuration_ == 0 || setup.index != 0 || setup.value != 0)
        return stall();
      outHalted_ = false;
      inHalted_ = false;
      return done();
    case kGetInterface:
      if (configuration_ == 0 || setup.index != 0)
        return stall();
      return answer({0x00});
    case kGetStatus:
      if (recipient == kRecipientDevice || recipient == kRecipientInterface)
        return answer({0x00, 0x00});  // bus powered, no remote wake-up
      if (recipient == kRecipientEndpoint) {
        // The mask removes the direction bit, so 0x00 and 0x80 both mean endpoint 0, which has no
        // halt flag here and reports as not halted.
        if ((setup.index & 0x7F) == 0)
          return answer({0x00, 0x00});
        if (const bool* halt = HaltOf(setup.index))
          return answer({static_cast<std::uint8_t>(*halt ? 0x01 : 0x00), 0x00});
      }
      return stall();
    case kClearFeature:
    case kSetFeature: {
      const bool set = setup.request == kSetFeature;
      if (recipient == kRecipientEndpoint && setup.value == kFeatureEndpointHalt) {
        // Endpoint 0 can never be halted here, so clearing its halt succeeds with nothing to do
        // and setting it is refused.
        if ((setup.index & 0x7F) == 0)
          return set ? stall() : done();
        if (bool* halt = HaltOf(setup.index)) {
          *halt = set;
          return done();
        }
      }
      if (recipient == kRecipientDevice && setup.value == kFeatureRemoteWakeup && !set)
        return done();
      return stall();
    }
    case kSetAddress:
      return done();  // vhci-hcd keeps it; nothing to do on this side
    default:
      return stall();
  }
}

// Builds header and data as one block, so that they leave together. actualLength is passed
// separately because an accepted OUT reports the bytes taken but sends none back.
void UsbipLink::Complete(std::uint32_t seqnum, std::int32_t status, std::uint32_t actualLength,
                         std::span<const std::uint8_t> inData, DeviceDuration due) {
  const usbip::RetSubmit reply{seqnum, status, actualLength, 0};
  const auto header = usbip::Encode(reply);
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  bytes.insert(bytes.end(), inData.begin(), inData.end());
  Schedule(Scheduled{seqnum, std::move(bytes), due, true});
}

void UsbipLink::Schedule(Scheduled reply) {
  // Must come before the insert, which moves the reply away. It lets the clock head for the due
  // time; without it a counting clock might never reach it.
  device_.clock().AdvanceTo(reply.due);
  // Inserts before the first later reply, so equal times keep their order of arrival: with 5, 8
  // and 8 queued, a new 8 goes last and a new 6 goes after the 5.
  const auto after = std::find_if(scheduled_.begin(), scheduled_.end(),
                                  [&](const Scheduled& s) { return s.due > reply.due; });
  scheduled_.insert(after, std::move(reply));
}

}  // namespace vantro
