// The USB/IP messages between a virtual host controller (the kernel's vhci-hcd, the "client")
// and a device server, after the device has been attached. Every message starts with a
// 48-byte header: five 32-bit words common to all (command, seqnum, devid, direction, ep), then
// 28 bytes that depend on the command; every word is in network byte order (big endian), the
// 8 setup bytes of a control request are the request as it goes over the bus (its 16-bit fields
// little endian). CMD_SUBMIT carries the OUT data after the header, RET_SUBMIT the IN data.
// Layout and values as the kernel's Documentation/usb/usbip_protocol.rst gives them; how
// vhci-hcd reads a reply (drivers/usb/usbip/vhci_rx.c, usbip_common.c): the RET_SUBMIT of an
// OUT transfer carries no data but must say in actual_length how much went out, that of an IN
// transfer carries exactly actual_length bytes, never more than the transfer asked for.
//
// Both directions are here, so that a test can play the host's side.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

namespace vantro::usbip {

constexpr std::size_t kHeaderSize = 48;

constexpr std::uint32_t kCmdSubmit = 0x00000001;
constexpr std::uint32_t kCmdUnlink = 0x00000002;
constexpr std::uint32_t kRetSubmit = 0x00000003;
constexpr std::uint32_t kRetUnlink = 0x00000004;

constexpr std::uint32_t kDirectionOut = 0;
constexpr std::uint32_t kDirectionIn = 1;

// number_of_packets of a transfer that is not isochronous.
constexpr std::uint32_t kNotIsochronous = 0xFFFFFFFF;

// URB status values: the kernel's negative errno values.
constexpr std::int32_t kStatusOk = 0;
constexpr std::int32_t kStatusStall = -32;      // -EPIPE
constexpr std::int32_t kStatusOverflow = -75;   // -EOVERFLOW: the device sent more than asked
constexpr std::int32_t kStatusUnlinked = -104;  // -ECONNRESET: unlinked before it completed

// The speed written into vhci-hcd's attach file (the kernel's enum usb_device_speed).
constexpr unsigned kSpeedFull = 2;

// A control request's setup packet (USB 2.0, 9.3).
struct SetupPacket {
  std::uint8_t requestType = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;

  static SetupPacket From(const std::array<std::uint8_t, 8>& bytes);
  std::array<std::uint8_t, 8> Bytes() const;
};

struct CmdSubmit {
  std::uint32_t seqnum = 0;
  std::uint32_t devid = 0;
  std::uint32_t direction = kDirectionOut;
  std::uint32_t ep = 0;
  std::uint32_t transferFlags = 0;
  std::uint32_t transferBufferLength = 0;
  std::uint32_t startFrame = 0;
  std::uint32_t numberOfPackets = kNotIsochronous;
  std::uint32_t interval = 0;
  std::array<std::uint8_t, 8> setup{};
};

struct CmdUnlink {
  std::uint32_t seqnum = 0;
  std::uint32_t devid = 0;
  std::uint32_t unlinkSeqnum = 0;
};

struct RetSubmit {
  std::uint32_t seqnum = 0;
  std::int32_t status = kStatusOk;
  std::uint32_t actualLength = 0;
  std::uint32_t errorCount = 0;
};

struct RetUnlink {
  std::uint32_t seqnum = 0;
  std::int32_t status = kStatusOk;
};

using Request = std::variant<CmdSubmit, CmdUnlink>;
using Reply = std::variant<RetSubmit, RetUnlink>;

// The device server's side: decodes a request header (nothing for an unknown command), encodes
// a reply header. The server's replies carry devid, direction and ep 0, start_frame 0 and
// number_of_packets 0xFFFFFFFF, as for a transfer that is not isochronous.
std::optional<Request> DecodeRequest(std::span<const std::uint8_t, kHeaderSize> header);
std::array<std::uint8_t, kHeaderSize> Encode(const RetSubmit& reply);
std::array<std::uint8_t, kHeaderSize> Encode(const RetUnlink& reply);

// The host's side, for tests.
std::array<std::uint8_t, kHeaderSize> Encode(const CmdSubmit& request);
std::array<std::uint8_t, kHeaderSize> Encode(const CmdUnlink& request);
std::optional<Reply> DecodeReply(std::span<const std::uint8_t, kHeaderSize> header);

// How many data bytes follow a header on the wire.
std::size_t DataLength(const CmdSubmit& request);

}  // namespace vantro::usbip
