/*
 * Plays the kernel's end of a USB/IP connection against the device server. FakeVhci keeps a
 * duplicate of each attached socket and wakes the test waiting for it; a mutex guards its state,
 * since attach and wait may run on different threads. UsbipHost then writes requests to a socket
 * and reads replies in the order they arrive. Replies are not matched to requests by seqnum, so
 * Control and Exchange need a stream with no earlier reply pending.
 */
#include "tests/rigs/usbip/usbip_host.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace vantro::testing {

// UsbipHost does not close the socket it is given, so a host on one of these sockets must not be
// used after this.
FakeVhci::~FakeVhci() {
  for (const Attachment& attachment : attachments_)
    ::close(attachment.socket);
}

bool FakeVhci::PortFree(unsigned port) {
  std::lock_guard lock(mutex_);
  return taken_.count(port) == 0;
}

void FakeVhci::Attach(unsigned port, int socket, std::uint32_t devid, unsigned speed) {
  std::lock_guard lock(mutex_);
  if (taken_.count(port) != 0) {
    // Never reset: from here on a wait for an attachment not yet recorded returns nothing instead
    // of blocking.
    refused_ = true;
    changed_.notify_all();
    throw std::runtime_error("port already used");
  }
  taken_.insert(port);
  // The kernel takes its own reference to the socket; so does the test.
  attachments_.push_back(Attachment{port, ::dup(socket), devid, speed});
  changed_.notify_all();
}

std::optional<FakeVhci::Attachment> FakeVhci::WaitForAttachment(std::size_t n) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return attachments_.size() > n || refused_; });
  // An attachment already recorded is still handed out after a refusal or Abort.
  if (attachments_.size() <= n)
    return std::nullopt;
  return attachments_[n];
}

void FakeVhci::Abort() {
  std::lock_guard lock(mutex_);
  refused_ = true;
  changed_.notify_all();
}

void FakeVhci::FreePort(unsigned port) {
  std::lock_guard lock(mutex_);
  // No notification is needed, because WaitForAttachment does not look at taken_; the server sees
  // the change at its next PortFree.
  taken_.erase(port);
}

std::uint32_t UsbipHost::Submit(std::uint32_t ep, std::uint32_t direction, std::uint32_t length,
                                const usbip::SetupPacket& setup,
                                const std::vector<std::uint8_t>& outData) {
  usbip::CmdSubmit request;
  request.seqnum = ++seqnum_;
  request.devid = devid_;
  request.direction = direction;
  request.ep = ep;
  request.transferBufferLength = length;
  request.numberOfPackets = 0;
  if (ep == 0)
    request.setup = setup.Bytes();
  // A reply's header has direction 0, so Next can tell only from this set whether data follows.
  if (direction == usbip::kDirectionIn)
    inTransfers_.insert(request.seqnum);
  const auto header = usbip::Encode(request);
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  if (direction == usbip::kDirectionOut)
    bytes.insert(bytes.end(), outData.begin(), outData.end());
  Write(bytes.data(), bytes.size());
  return request.seqnum;
}

// The unlink takes a seqnum of its own. The target stays in inTransfers_, so a RET_SUBMIT already
// on its way is still read with its data.
std::uint32_t UsbipHost::Unlink(std::uint32_t seqnum) {
  usbip::CmdUnlink request;
  request.seqnum = ++seqnum_;
  request.devid = devid_;
  request.unlinkSeqnum = seqnum;
  const auto header = usbip::Encode(request);
  Write(header.data(), header.size());
  return request.seqnum;
}

void UsbipHost::SendRaw(const std::vector<std::uint8_t>& bytes) {
  Write(bytes.data(), bytes.size());
}

HostMessage UsbipHost::Next() {
  HostMessage message;
  ReadExactly(message.header.data(), message.header.size());
  const auto reply = usbip::DecodeReply(message.header);
  if (!reply)
    throw std::runtime_error("not a USB/IP reply: " + Hex(message.header));
  message.reply = *reply;
  if (const auto* submit = std::get_if<usbip::RetSubmit>(&*reply)) {
    if (inTransfers_.count(submit->seqnum) != 0) {
      // The length sent, not the length asked for: a request for 64 bytes answered with 18 reads
      // 18.
      message.data.resize(submit->actualLength);
      ReadExactly(message.data.data(), message.data.size());
    }
  }
  return message;
}

// Blocks until a byte or the end of the stream arrives; a byte that does arrive is consumed.
bool UsbipHost::ClosedByDevice() {
  std::uint8_t byte = 0;
  ssize_t n;
  do {
    n = ::recv(socket_, &byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

HostMessage UsbipHost::Control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                               std::uint16_t index, std::uint16_t length) {
  const usbip::SetupPacket setup{requestType, request, value, index, length};
  // The top bit gives the direction: 0x80 is IN, 0x00 is OUT.
  const bool in = (requestType & 0x80) != 0;
  Submit(0, in ? usbip::kDirectionIn : usbip::kDirectionOut, length, setup);
  return Next();
}

void UsbipHost::Enumerate() {
  // As the hub driver goes: 64 bytes of the device descriptor (vhci-hcd answers the
  // SET_ADDRESS between), all 18, the configuration's first 9 bytes and then all of it, the
  // strings, the qualifier (a stall), and the configuration chosen.
  ASSERT_EQ(Control(0x80, 6, 0x0100, 0, 64).submit().status, usbip::kStatusOk);
  ASSERT_EQ(Control(0x80, 6, 0x0100, 0, 18).submit().actualLength, 18u);
  ASSERT_EQ(Control(0x80, 6, 0x0200, 0, 9).submit().actualLength, 9u);
  ASSERT_EQ(Control(0x80, 6, 0x0200, 0, 32).submit().actualLength, 32u);
  ASSERT_EQ(Control(0x80, 6, 0x0300, 0, 255).submit().status, usbip::kStatusOk);
  // The high byte of the value is the descriptor type and the low byte its index: 0x0302 is string
  // 2, here in language 0x0409.
  ASSERT_EQ(Control(0x80, 6, 0x0302, 0x0409, 255).submit().status, usbip::kStatusOk);
  ASSERT_EQ(Control(0x80, 6, 0x0301, 0x0409, 255).submit().status, usbip::kStatusOk);
  ASSERT_EQ(Control(0x80, 6, 0x0600, 0, 10).submit().status, usbip::kStatusStall);
  ASSERT_EQ(Control(0x00, 9, 1, 0, 0).submit().status, usbip::kStatusOk);
}

HostMessage UsbipHost::Exchange(const std::vector<std::uint8_t>& packet,
                                std::uint32_t replyLength) {
  Submit(1, usbip::kDirectionOut, static_cast<std::uint32_t>(packet.size()), {}, packet);
  const HostMessage out = Next();
  // ASSERT_EQ would not compile in a function that returns a value, so a failure here still goes
  // on to the IN transfer.
  EXPECT_EQ(out.submit().status, usbip::kStatusOk);
  EXPECT_EQ(out.submit().actualLength, packet.size());
  Submit(1, usbip::kDirectionIn, replyLength);
  return Next();
}

void UsbipHost::Write(const std::uint8_t* bytes, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL makes a closed connection an error return, where SIGPIPE would end the test
    // process.
    const ssize_t n = ::send(socket_, bytes + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw std::runtime_error("the device's end is closed");
    sent += static_cast<std::size_t>(n);
  }
}

void UsbipHost::ReadExactly(std::uint8_t* bytes, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // A stream socket may return less than asked, so a 48-byte header can come as 20 bytes and
    // then 28.
    const ssize_t n = ::recv(socket_, bytes + got, size - got, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw std::runtime_error("the device closed the connection");
    got += static_cast<std::size_t>(n);
  }
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char digits[3];
  for (const std::uint8_t byte : bytes) {
    // Two digits and the terminating zero fill the buffer; 0x05 becomes "05".
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

}  // namespace vantro::testing
