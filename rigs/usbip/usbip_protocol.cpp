/*
 * Converts between USB/IP headers and their structs, for both the device's and the host's side of
 * the connection. Every header has the same fixed size, and its first word selects the layout of
 * the rest. All words pass through Put and Get, which use network byte order, while the setup
 * packet inside a submit keeps USB's little-endian order. Nothing here keeps state or touches the
 * data after a header; DataLength tells the reader how much of it follows a request.
 */
#include "rigs/usbip/usbip_protocol.h"

namespace vantro::usbip {
namespace {

// Offsets of the words after the common part (which is command, seqnum, devid, direction, ep).
constexpr std::size_t kCommand = 0x00;
constexpr std::size_t kSeqnum = 0x04;
constexpr std::size_t kDevid = 0x08;
constexpr std::size_t kDirection = 0x0C;
constexpr std::size_t kEp = 0x10;
// The meaning of these words depends on the command, so they are named by position. In an unlink
// this one is the seqnum of the submit to cancel, not the unlink's own.
constexpr std::size_t kWord5 = 0x14;  // transfer_flags, status, unlink_seqnum
constexpr std::size_t kWord6 = 0x18;  // transfer_buffer_length, actual_length
constexpr std::size_t kWord7 = 0x1C;  // start_frame
constexpr std::size_t kWord8 = 0x20;  // number_of_packets
constexpr std::size_t kWord9 = 0x24;  // interval, error_count
constexpr std::size_t kSetup = 0x28;

using Header = std::array<std::uint8_t, kHeaderSize>;
using HeaderView = std::span<const std::uint8_t, kHeaderSize>;

// Most significant byte first: 0x00000102 is stored as 00 00 01 02. The caller must leave room for
// four bytes from offset on.
void Put(Header& header, std::size_t offset, std::uint32_t value) {
  header[offset] = static_cast<std::uint8_t>(value >> 24);
  header[offset + 1] = static_cast<std::uint8_t>(value >> 16);
  header[offset + 2] = static_cast<std::uint8_t>(value >> 8);
  header[offset + 3] = static_cast<std::uint8_t>(value);
}

std::uint32_t Get(HeaderView header, std::size_t offset) {
  // Each byte is widened before the shift; a plain byte would become a signed int, and 0x80
  // shifted by 24 would run into its sign bit.
  return static_cast<std::uint32_t>(header[offset]) << 24 |
         static_cast<std::uint32_t>(header[offset + 1]) << 16 |
         static_cast<std::uint32_t>(header[offset + 2]) << 8 |
         static_cast<std::uint32_t>(header[offset + 3]);
}

}  // namespace

SetupPacket SetupPacket::From(const std::array<std::uint8_t, 8>& bytes) {
  SetupPacket setup;
  setup.requestType = bytes[0];
  setup.request = bytes[1];
  // Low byte first, unlike the header words: bytes 00 01 give 0x0100.
  setup.value = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
  setup.index = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8);
  setup.length = static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8);
  return setup;
}

// The inverse of From: a packet taken apart and put together again gives the same eight bytes.
std::array<std::uint8_t, 8> SetupPacket::Bytes() const {
  return {requestType,
          request,
          static_cast<std::uint8_t>(value & 0xFF),
          static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(index & 0xFF),
          static_cast<std::uint8_t>(index >> 8),
          static_cast<std::uint8_t>(length & 0xFF),
          static_cast<std::uint8_t>(length >> 8)};
}

// Accepts only the two commands a host sends; a reply's command yields nothing. Field values are
// not checked here, so the transfer length has to be bounded by the caller, as UsbipLink::Receive
// does.
std::optional<Request> DecodeRequest(HeaderView header) {
  switch (Get(header, kCommand)) {
    case kCmdSubmit: {
      CmdSubmit request;
      request.seqnum = Get(header, kSeqnum);
      request.devid = Get(header, kDevid);
      request.direction = Get(header, kDirection);
      request.ep = Get(header, kEp);
      request.transferFlags = Get(header, kWord5);
      request.transferBufferLength = Get(header, kWord6);
      request.startFrame = Get(header, kWord7);
      request.numberOfPackets = Get(header, kWord8);
      request.interval = Get(header, kWord9);
      for (std::size_t i = 0; i < request.setup.size(); ++i)
        request.setup[i] = header[kSetup + i];
      return request;
    }
    case kCmdUnlink: {
      CmdUnlink request;
      request.seqnum = Get(header, kSeqnum);
      request.devid = Get(header, kDevid);
      request.unlinkSeqnum = Get(header, kWord5);
      return request;
    }
    default:
      return std::nullopt;
  }
}

// Devid, direction, ep and start frame stay zero from the initialisation, so the seqnum is what
// ties the reply to its submit.
Header Encode(const RetSubmit& reply) {
  Header header{};
  Put(header, kCommand, kRetSubmit);
  Put(header, kSeqnum, reply.seqnum);
  // The signed status travels as its two's complement bits: -32 goes out as 0xFFFFFFE0, and
  // DecodeReply casts it back.
  Put(header, kWord5, static_cast<std::uint32_t>(reply.status));
  Put(header, kWord6, reply.actualLength);
  Put(header, kWord8, kNotIsochronous);
  Put(header, kWord9, reply.errorCount);
  return header;
}

// Only the status follows the common words; the remainder of the header is zero but is still sent
// at full size.
Header Encode(const RetUnlink& reply) {
  Header header{};
  Put(header, kCommand, kRetUnlink);
  Put(header, kSeqnum, reply.seqnum);
  Put(header, kWord5, static_cast<std::uint32_t>(reply.status));
  return header;
}

Header Encode(const CmdSubmit& request) {
  Header header{};
  Put(header, kCommand, kCmdSubmit);
  Put(header, kSeqnum, request.seqnum);
  Put(header, kDevid, request.devid);
  Put(header, kDirection, request.direction);
  Put(header, kEp, request.ep);
  Put(header, kWord5, request.transferFlags);
  Put(header, kWord6, request.transferBufferLength);
  Put(header, kWord7, request.startFrame);
  Put(header, kWord8, request.numberOfPackets);
  Put(header, kWord9, request.interval);
  for (std::size_t i = 0; i < request.setup.size(); ++i)
    header[kSetup + i] = request.setup[i];
  return header;
}

// Carries two sequence numbers: its own, which the reply repeats, and that of the submit to
// cancel.
Header Encode(const CmdUnlink& request) {
  Header header{};
  Put(header, kCommand, kCmdUnlink);
  Put(header, kSeqnum, request.seqnum);
  Put(header, kDevid, request.devid);
  Put(header, kWord5, request.unlinkSeqnum);
  return header;
}

// The host's counterpart of DecodeRequest: it accepts only the two reply commands and reads only
// the fields the structs keep, so the start frame and packet count are skipped.
std::optional<Reply> DecodeReply(HeaderView header) {
  switch (Get(header, kCommand)) {
    case kRetSubmit: {
      RetSubmit reply;
      reply.seqnum = Get(header, kSeqnum);
      reply.status = static_cast<std::int32_t>(Get(header, kWord5));
      reply.actualLength = Get(header, kWord6);
      reply.errorCount = Get(header, kWord9);
      return reply;
    }
    case kRetUnlink: {
      RetUnlink reply;
      reply.seqnum = Get(header, kSeqnum);
      reply.status = static_cast<std::int32_t>(Get(header, kWord5));
      return reply;
    }
    default:
      return std::nullopt;
  }
}

// In an IN submit the length is the room the host offers, and no bytes follow the header. Counting
// them would make the reader swallow the next request as data.
std::size_t DataLength(const CmdSubmit& request) {
  return request.direction == kDirectionOut ? request.transferBufferLength : 0;
}

}  // namespace vantro::usbip
