// The bootloader's command packets: which bytes of SendBuffer each command sets, how many bytes
// go out and how many reply bytes are asked for, and how the replies are read.
//
// Command packet: [0] command, [1] length, [2..4] 24-bit address (low byte first), [5..] data.
// A command sets exactly its own bytes; every other byte keeps what an earlier command left.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/chip.h"
#include "transport/pipe_transport.h"

namespace vantro {

enum class Command : std::uint8_t {
  ReadVersion = 0x00,
  ReadFlash = 0x01,
  WriteFlash = 0x02,
  EraseFlash = 0x03,
  SignFirmware = 0x05,
  ActivateBootloader = 0x5A,
  ResetDevice = 0xFF,
};

namespace packet {
inline constexpr std::size_t kCommand = 0;
inline constexpr std::size_t kLength = 1;
inline constexpr std::size_t kAddressLow = 2;
inline constexpr std::size_t kAddressHigh = 3;
inline constexpr std::size_t kAddressUpper = 4;
inline constexpr std::size_t kData = 5;
}  // namespace packet

// Reply offsets that the program reads.
namespace reply {
inline constexpr std::size_t kVersionStatus = 0;  // ReadVersion: 0x00 for a recognised answer
inline constexpr std::size_t kReadCount = 1;      // ReadFlash: number of data bytes from kData
inline constexpr std::size_t kVersionNumber = 2;  // ReadVersion: the bootloader's version
inline constexpr std::size_t kFirmwareKind = 3;   // ReadVersion: 1 bootloader, 2 application
inline constexpr std::size_t kData = 5;           // ReadFlash: the flash bytes read
// A full-speed packet holds 64 bytes: at most 59 data bytes behind the header.
inline constexpr std::size_t kMaxPacket = 64;
inline constexpr std::size_t kMaxData = kMaxPacket - kData;  // 59
}  // namespace reply

inline constexpr std::uint8_t kFlashChunkSize =
    kWriteChunkSize;  // bytes per WriteFlash and ReadFlash
inline constexpr std::uint32_t kSignatureAddress = 0x0000FE;

// Send and reply lengths of each command.
struct CommandLengths {
  std::uint8_t send;
  std::uint8_t reply;
};
inline constexpr CommandLengths kReadVersionLengths{1, 4};
inline constexpr CommandLengths kReadFlashLengths{5, kFlashChunkSize + 5};
inline constexpr CommandLengths kWriteFlashLengths{5 + kFlashChunkSize, 1};
inline constexpr CommandLengths kEraseFlashLengths{5, 1};
inline constexpr CommandLengths kSignFirmwareLengths{7, 1};
inline constexpr CommandLengths kActivateBootloaderLengths{16, 16};
inline constexpr CommandLengths kResetDeviceLengths{1, 0};
static_assert(kWriteFlashLengths.send == 21 && kReadFlashLengths.reply == 21);

// Fill the command's bytes of the buffer, and no others.
void FillReadVersion(PacketBuffer& buffer);
void FillReadFlash(PacketBuffer& buffer, std::uint32_t address);
// A read of `length` bytes (1 to 60): the reply asked for is length + 5 bytes.
void FillReadFlash(PacketBuffer& buffer, std::uint32_t address, std::uint8_t length);
void FillWriteFlash(PacketBuffer& buffer, std::uint32_t address,
                    std::span<const std::uint8_t, kFlashChunkSize> data);
void FillEraseFlash(PacketBuffer& buffer, std::uint32_t address);
void FillSignFirmware(PacketBuffer& buffer);
void FillActivateBootloader(PacketBuffer& buffer);
void FillResetDevice(PacketBuffer& buffer);

// Fill SendBuffer and run the transaction with the command's lengths; the exchange's code.
std::int32_t SendReadVersion(PipeTransport& link);
std::int32_t SendReadFlash(PipeTransport& link, std::uint32_t address);
std::int32_t SendReadFlash(PipeTransport& link, std::uint32_t address, std::uint8_t length);
std::int32_t SendWriteFlash(PipeTransport& link, std::uint32_t address,
                            std::span<const std::uint8_t, kFlashChunkSize> data);
std::int32_t SendEraseFlash(PipeTransport& link, std::uint32_t address);
std::int32_t SendSignFirmware(PipeTransport& link);
std::int32_t SendActivateBootloader(PipeTransport& link);
std::int32_t SendResetDevice(PipeTransport& link);

// What a ReadVersion reply says runs on the device.
enum class FirmwareKind { Bootloader, Application, Unrecognised };
struct VersionAnswer {
  FirmwareKind kind;
  std::uint8_t version;  // meaningful for the bootloader only
};
VersionAnswer ReadVersionAnswer(const PacketBuffer& reply);

}  // namespace vantro
