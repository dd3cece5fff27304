/*
 * Builds the bootloader's command packets and runs each one as a single transaction on the pipe
 * transport. Each public Send function passes its matching Fill function, wrapped in a lambda, to
 * the transport with the command's send and reply lengths, and returns the exchange's code
 * unchanged. The Fill functions touch nothing but the buffer they are given. ReadVersionAnswer
 * works in the other direction and interprets the bytes of a reply.
 */
#include "transport/command_packets.h"

#include <algorithm>
#include <utility>

#include "core/runtime_failure.h"

namespace vantro {
namespace {

// The address goes in low byte first: 0x3FFFFE becomes FE FF 3F in bytes 2 to 4. Bits above the
// 24th are dropped.
void SetHeader(PacketBuffer& buffer, Command command, std::uint8_t length, std::uint32_t address) {
  buffer[packet::kCommand] = static_cast<std::uint8_t>(command);
  buffer[packet::kLength] = length;
  buffer[packet::kAddressLow] = static_cast<std::uint8_t>(address & 0xFF);
  buffer[packet::kAddressHigh] = static_cast<std::uint8_t>((address >> 8) & 0xFF);
  buffer[packet::kAddressUpper] = static_cast<std::uint8_t>((address >> 16) & 0xFF);
}

// The lambdas passed in capture their caller's parameters by reference, so they are valid only
// while UsbTransaction runs.
template <typename Fill>
std::int32_t Send(PipeTransport& link, Fill&& fill, CommandLengths lengths) {
  return link.UsbTransaction(std::forward<Fill>(fill), lengths.send, lengths.reply);
}

}  // namespace

void FillReadVersion(PacketBuffer& buffer) {
  buffer[packet::kCommand] = static_cast<std::uint8_t>(Command::ReadVersion);
}

void FillReadFlash(PacketBuffer& buffer, std::uint32_t address) {
  SetHeader(buffer, Command::ReadFlash, kFlashChunkSize, address);
}

void FillReadFlash(PacketBuffer& buffer, std::uint32_t address, std::uint8_t length) {
  SetHeader(buffer, Command::ReadFlash, length, address);
}

// The span's fixed extent ties the copy to 16 bytes, which fill bytes 5 to 20 and match the send
// length of 21.
void FillWriteFlash(PacketBuffer& buffer, std::uint32_t address,
                    std::span<const std::uint8_t, kFlashChunkSize> data) {
  SetHeader(buffer, Command::WriteFlash, kFlashChunkSize, address);
  std::copy(data.begin(), data.end(), buffer.begin() + packet::kData);
}

void FillEraseFlash(PacketBuffer& buffer, std::uint32_t address) {
  // The length byte of an erase is the block count: one 64-byte block.
  SetHeader(buffer, Command::EraseFlash, 1, address);
}

void FillSignFirmware(PacketBuffer& buffer) {
  SetHeader(buffer, Command::SignFirmware, 2, kSignatureAddress);
  buffer[packet::kData] = 0x00;
  buffer[packet::kData + 1] = 0x00;
}

// Sets four bytes although 16 go out; the other twelve are sent as the buffer already holds them.
void FillActivateBootloader(PacketBuffer& buffer) {
  buffer[0] = static_cast<std::uint8_t>(Command::ActivateBootloader);
  buffer[1] = 0x02;
  buffer[2] = 0xFE;
  buffer[3] = 0xFF;
}

void FillResetDevice(PacketBuffer& buffer) {
  buffer[packet::kCommand] = static_cast<std::uint8_t>(Command::ResetDevice);
}

std::int32_t SendReadVersion(PipeTransport& link) {
  return Send(
      link, [&](PacketBuffer& buffer) { FillReadVersion(buffer); }, kReadVersionLengths);
}

std::int32_t SendReadFlash(PipeTransport& link, std::uint32_t address) {
  return Send(
      link, [&](PacketBuffer& buffer) { FillReadFlash(buffer, address); }, kReadFlashLengths);
}

std::int32_t SendReadFlash(PipeTransport& link, std::uint32_t address, std::uint8_t length) {
  // A reply packet holds 59 data bytes behind its header.
  if (length == 0 || length > reply::kMaxData)
    throw RangeCheckFailure();
  // The reply is the 5 header bytes plus the data: a length of 59 asks for 64 bytes, one full
  // packet.
  return Send(
      link, [&](PacketBuffer& buffer) { FillReadFlash(buffer, address, length); },
      CommandLengths{kReadFlashLengths.send, static_cast<std::uint8_t>(length + 5)});
}

std::int32_t SendWriteFlash(PipeTransport& link, std::uint32_t address,
                            std::span<const std::uint8_t, kFlashChunkSize> data) {
  return Send(
      link, [&](PacketBuffer& buffer) { FillWriteFlash(buffer, address, data); },
      kWriteFlashLengths);
}

std::int32_t SendEraseFlash(PipeTransport& link, std::uint32_t address) {
  return Send(
      link, [&](PacketBuffer& buffer) { FillEraseFlash(buffer, address); }, kEraseFlashLengths);
}

std::int32_t SendSignFirmware(PipeTransport& link) {
  return Send(
      link, [&](PacketBuffer& buffer) { FillSignFirmware(buffer); }, kSignFirmwareLengths);
}

std::int32_t SendActivateBootloader(PipeTransport& link) {
  return Send(
      link, [&](PacketBuffer& buffer) { FillActivateBootloader(buffer); },
      kActivateBootloaderLengths);
}

std::int32_t SendResetDevice(PipeTransport& link) {
  return Send(
      link, [&](PacketBuffer& buffer) { FillResetDevice(buffer); }, kResetDeviceLengths);
}

// Looks only at the bytes, not at how many arrived, so the exchange's code must be judged first.
// Status 0x00, version 5 and kind 1 give Bootloader with version 5.
VersionAnswer ReadVersionAnswer(const PacketBuffer& reply) {
  const std::uint8_t version = reply[reply::kVersionNumber];
  if (reply[reply::kVersionStatus] == 0x00) {
    if (reply[reply::kFirmwareKind] == 1) {
      return {FirmwareKind::Bootloader, version};
    }
    if (reply[reply::kFirmwareKind] == 2) {
      return {FirmwareKind::Application, version};
    }
  }
  // A non-zero status and a kind other than 1 or 2 both end here, still carrying the version byte.
  return {FirmwareKind::Unrecognised, version};
}

}  // namespace vantro
