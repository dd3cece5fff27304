// The link's buffers and pipes as a test sets them up before an exchange.
#pragma once

#include <cstdint>

#include "transport/pipe_transport.h"

namespace vantro {

// The buffers and pipes as a test sets them up.
class PipeTransportTestAccess {
 public:
  static PacketBuffer& SendBuffer(PipeTransport& link) { return link.sendBuffer_; }
  static PacketBuffer& ReceiveBuffer(PipeTransport& link) { return link.receiveBuffer_; }
  static void SetPipes(PipeTransport& link, PipeHandle out, PipeHandle in) {
    link.outPipe_ = out;
    link.inPipe_ = in;
  }
  static std::int32_t ExchangePacket(PipeTransport& link, PacketBuffer packet,
                                     std::uint32_t sendLength, PacketBuffer& reply,
                                     std::uint32_t& replyLength, std::uint32_t writeTimeoutMs,
                                     std::uint32_t readTimeoutMs) {
    return link.ExchangePacket(packet, sendLength, reply, replyLength, writeTimeoutMs,
                               readTimeoutMs);
  }
};

// Tells nothing: for tests of the packets alone.
class SilentLinkObserver : public LinkObserver {
 public:
  void LinkFailed(const LinkFailure&) override {}
};

}  // namespace vantro
