// The host's side of a USB/IP connection, as vhci-hcd plays it, for tests of the device
// server: a stand-in for vhci-hcd's sysfs files that hands each attached socket to the test,
// and a host that submits and unlinks transfers over it and reads the replies.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rigs/usbip/usbip_protocol.h"
#include "rigs/usbip/usbip_server.h"

namespace vantro::testing {

// vhci-hcd as far as the server sees it: a port is taken from the attach until the test frees
// it (the kernel frees it once it has seen the socket close).
class FakeVhci final : public VhciPorts {
 public:
  struct Attachment {
    unsigned port = 0;
    int socket = -1;  // the host's end, owned by the test
    std::uint32_t devid = 0;
    unsigned speed = 0;
  };

  ~FakeVhci() override;
  bool PortFree(unsigned port) override;
  void Attach(unsigned port, int socket, std::uint32_t devid, unsigned speed) override;

  // Blocks until the n-th attach (from 0) has happened; nothing when an attach to a port that
  // was still taken came first (the server did not wait for the port).
  std::optional<Attachment> WaitForAttachment(std::size_t n);
  void FreePort(unsigned port);
  // Wakes every wait: the server has stopped.
  void Abort();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<unsigned> taken_;
  std::vector<Attachment> attachments_;
  bool refused_ = false;  // or the server stopped
};

struct HostMessage {
  std::array<std::uint8_t, usbip::kHeaderSize> header{};
  usbip::Reply reply;
  std::vector<std::uint8_t> data;  // the IN data of a RET_SUBMIT

  const usbip::RetSubmit& submit() const { return std::get<usbip::RetSubmit>(reply); }
  const usbip::RetUnlink& unlink() const { return std::get<usbip::RetUnlink>(reply); }
};

class UsbipHost {
 public:
  UsbipHost(int socket, std::uint32_t devid) : socket_(socket), devid_(devid) {}

  // Sends a CMD_SUBMIT; returns its seqnum.
  std::uint32_t Submit(std::uint32_t ep, std::uint32_t direction, std::uint32_t length,
                       const usbip::SetupPacket& setup = {},
                       const std::vector<std::uint8_t>& outData = {});
  std::uint32_t Unlink(std::uint32_t seqnum);
  // Sends raw bytes as they are.
  void SendRaw(const std::vector<std::uint8_t>& bytes);

  // Reads the next reply, its data included (blocks).
  HostMessage Next();
  // True when the server has closed the connection (the next read finds its end).
  bool ClosedByDevice();

  // A control transfer on endpoint 0 and its reply.
  HostMessage Control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                      std::uint16_t index, std::uint16_t length);
  // What the kernel does with a new full-speed device, up to SET_CONFIGURATION(1).
  void Enumerate();
  // One command packet out on 0x01 and the IN transfer of `replyLength` on 0x81; the IN's
  // reply.
  HostMessage Exchange(const std::vector<std::uint8_t>& packet, std::uint32_t replyLength);

  std::uint32_t lastSeqnum() const { return seqnum_; }

 private:
  void Write(const std::uint8_t* bytes, std::size_t size);
  void ReadExactly(std::uint8_t* bytes, std::size_t size);

  int socket_;
  std::uint32_t devid_;
  std::uint32_t seqnum_ = 0;
  std::set<std::uint32_t> inTransfers_;
};

std::string Hex(const std::vector<std::uint8_t>& bytes);
template <std::size_t N>
std::string Hex(const std::array<std::uint8_t, N>& bytes) {
  return Hex(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace vantro::testing
