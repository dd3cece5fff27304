/*
 * Simulates the board behind the endpoint: ReceivePacket takes a command packet and TakeReply
 * hands out the oldest queued answer. Between them, Execute runs the command in the current mode,
 * changes the flash array and sets replyReady_, while a matching fault may stop the packet, spoil
 * the answer or wait for the next read. Both methods read the clock without moving it and leave
 * the end of the transfer in transferEnd_. Detach, Attach and a reset drop the queued answers, but
 * flash contents, faults and the record of received packets stay.
 */
#include "emulator/emulated_device.h"

#include <algorithm>

namespace vantro {
namespace {

// The device's own command codes, kept apart from the host's on purpose: a code that the
// host got wrong then shows up as a device that does not answer.
constexpr std::uint8_t kReadVersion = 0x00;
constexpr std::uint8_t kReadFlash = 0x01;
constexpr std::uint8_t kWriteFlash = 0x02;
constexpr std::uint8_t kEraseFlash = 0x03;
constexpr std::uint8_t kSignFirmware = 0x05;
constexpr std::uint8_t kActivateBootloader = 0x5A;
constexpr std::uint8_t kResetDevice = 0xFF;

constexpr std::size_t kHeaderSize = 5;
constexpr std::size_t kMaxReplyData = 59;  // a 64-byte endpoint holds 5 header bytes and 59
constexpr std::uint8_t kApplicationVersion = 0x01;

// Little-endian from byte 2: 00 08 00 gives 0x0800. The caller must have checked that the packet
// holds a full header.
std::uint32_t AddressOf(std::span<const std::uint8_t> packet) {
  return static_cast<std::uint32_t>(packet[2]) | static_cast<std::uint32_t>(packet[3]) << 8 |
         static_cast<std::uint32_t>(packet[4]) << 16;
}

// Whether the flash command's bytes (an erase: its blocks) hold the address.
bool Covers(std::span<const std::uint8_t> packet, std::uint32_t address, std::uint32_t block) {
  if (packet.size() < kHeaderSize)
    return false;
  const std::uint8_t command = packet[0];
  std::uint32_t first = AddressOf(packet);
  std::uint32_t bytes = packet[1];
  if (command == kEraseFlash) {
    // The mask needs a power of two: with blocks of 64, an erase of 2 blocks at 0x0835 covers
    // 0x0800 to 0x087F.
    first &= ~(block - 1);
    bytes *= block;
  } else if (command != kReadFlash && command != kWriteFlash) {
    return false;
  }
  // The first test keeps the unsigned subtraction from wrapping below zero.
  return address >= first && address - first < bytes;
}

}  // namespace

// n counts from 0 over the packets received while attached, those hit by other faults included.
Fault Fault::AtExchange(std::size_t n, FaultKind kind) {
  Fault fault;
  fault.kind = kind;
  fault.exchange = n;
  return fault;
}

Fault Fault::OnCommand(std::uint8_t command, std::optional<std::uint32_t> address, FaultKind kind) {
  Fault fault;
  fault.kind = kind;
  fault.command = command;
  fault.address = address;
  return fault;
}

EmulatedDevice::EmulatedDevice(Chip chip, std::uint8_t bootloaderVersion, DeviceMode mode)
    : chip_(chip), version_(bootloaderVersion), mode_(mode) {
  flash_.fill(0xFF);
  // A recognisable bootloader image below 0x0800, with the signature word left erased.
  for (std::uint32_t address = 0; address < kBootloaderEnd; ++address) {
    flash_[address] = static_cast<std::uint8_t>((address * 7 + 0x12) & 0xFF);
  }
  // Has to follow the loop, which writes its pattern over these two bytes as well. Left at 0xFF,
  // the chip counts as unsigned and a reset keeps it in the bootloader.
  flash_[kSignatureAddress] = 0xFF;
  flash_[kSignatureAddress + 1] = 0xFF;
  // The chip's part number, of silicon revision 7.
  constexpr std::uint8_t kRevision = 0x07;
  deviceId_ = {static_cast<std::uint8_t>(ChipInfoOf(chip).partBits | kRevision), kDeviceId2};
}

void EmulatedDevice::SetDeviceId(std::uint8_t devid1, std::uint8_t devid2) {
  deviceId_ = {devid1, devid2};
}

std::uint8_t EmulatedDevice::ReadableByte(std::uint32_t address) const {
  if (address == kDeviceIdAddress || address == kDeviceIdAddress + 1)
    return deviceId_[address - kDeviceIdAddress];
  return FlashByte(address);
}

std::uint32_t EmulatedDevice::flashEnd() const {
  return ChipFlashEnd(chip_);
}

// flashEnd is the last valid address, not one past it: 0x7FFF for 32 KB. Hence the inclusive
// comparison here and the added 1 in flash().
std::uint8_t EmulatedDevice::FlashByte(std::uint32_t address) const {
  return address <= flashEnd() ? flash_[address] : 0x00;
}

std::span<const std::uint8_t> EmulatedDevice::flash() const {
  return std::span<const std::uint8_t>(flash_.data(), flashEnd() + 1);
}

// Writes straight into the array: it replaces bytes instead of clearing bits, reaches the
// bootloader area too, leaves the signature alone unless it is written over, and takes no device
// time. Bytes past the end of the flash are dropped.
void EmulatedDevice::ProgramFlash(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size() && address + i <= flashEnd(); ++i) {
    flash_[address + i] = bytes[i];
  }
}

bool EmulatedDevice::IsSigned() const {
  return flash_[kSignatureAddress] == 0x00 && flash_[kSignatureAddress + 1] == 0x00;
}

std::optional<DeviceDuration> EmulatedDevice::backOnBus() const {
  return Away() ? awayUntil_ : std::nullopt;
}

void EmulatedDevice::Detach() {
  mode_ = DeviceMode::Detached;
  awayUntil_.reset();
  replies_.clear();
  pendingReadFault_.reset();
  ++generation_;
}

void EmulatedDevice::Attach(DeviceMode mode) {
  mode_ = mode;
  awayUntil_.reset();
  replies_.clear();
  pendingReadFault_.reset();
  ++generation_;
}

void EmulatedDevice::AddFault(const Fault& fault) {
  faults_.push_back(fault);
}

void EmulatedDevice::ClearFaults() {
  faults_.clear();
}

// The conditions that are set must all hold, and unset ones match anything. The first matching
// fault in the order added is used, and later ones are not counted down. ReceivePacket must have
// stored the packet already, which makes the first exchange 0.
std::optional<Fault> EmulatedDevice::MatchFault(std::span<const std::uint8_t> packet) {
  const std::size_t exchange = received_.size() - 1;
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->exchange && *it->exchange != exchange)
      continue;
    if (it->command && (packet.empty() || packet[0] != *it->command))
      continue;
    if (it->address && (packet.size() < kHeaderSize || AddressOf(packet) != *it->address))
      continue;
    if (it->covering && !Covers(packet, *it->covering, kEraseBlockSize))
      continue;
    // A shorter read would not show this fault, so it must not use it up.
    if (it->kind == FaultKind::ErasedBeyond16 &&
        (packet.size() < kHeaderSize || packet[0] != kReadFlash || packet[1] <= 16))
      continue;
    Fault hit = *it;
    bool spent = hit.once;
    // times overrides once: with 3, the first two hits leave 2 and 1, and the third removes the
    // fault.
    if (it->times) {
      spent = *it->times <= 1;
      if (!spent)
        --*it->times;
    }
    if (spent)
      faults_.erase(it);
    return hit;
  }
  return std::nullopt;
}

TransferOutcome EmulatedDevice::ReceivePacket(std::span<const std::uint8_t> packet) {
  const DeviceDuration submitted = clock_->Now();
  transferEnd_ = submitted;  // a device that is gone, or a time-out, ends nothing
  if (!attached()) {
    return TransferOutcome::Gone;
  }
  received_.emplace_back(packet.begin(), packet.end());
  pendingReadFault_.reset();
  const DeviceDuration arrival = timing_.PacketArrival(submitted);
  const DeviceDuration outEnd = timing_.OutTransferEnd(submitted);

  // Decided before Execute: a packet that is stalled, timed out, ignored or met by a detach leaves
  // the flash untouched.
  const std::optional<Fault> fault = MatchFault(packet);
  if (fault) {
    switch (fault->kind) {
      case FaultKind::Detach:
        Detach();
        return TransferOutcome::Gone;
      case FaultKind::StallWrite:
        transferEnd_ = outEnd;
        return TransferOutcome::Stall;
      case FaultKind::TimeOutWrite:
        return TransferOutcome::TimeOut;
      case FaultKind::IgnorePacket:
        transferEnd_ = outEnd;
        return TransferOutcome::Ok;
      default:
        break;
    }
  }

  transferEnd_ = outEnd;
  std::optional<std::vector<std::uint8_t>> reply = Execute(packet, arrival);
  // The command has run by now, so an erase or a write has taken effect even when its reply is
  // lost or damaged.
  if (fault && reply) {
    switch (fault->kind) {
      case FaultKind::NoReply:
        reply.reset();
        break;
      case FaultKind::ShortReply:
        reply->resize(std::min(reply->size(), fault->length));
        break;
      case FaultKind::ChangedByte: {
        // Example: a covered byte at 0x0810 in a read from 0x0800 sits at 5 + 16 = 21 in the
        // reply.
        const std::size_t offset = fault->covering && packet[0] == kReadFlash
                                       ? kHeaderSize + (*fault->covering - AddressOf(packet))
                                       : fault->offset;
        if (offset < reply->size())
          (*reply)[offset] ^= fault->mask;
        break;
      }
      case FaultKind::ErasedBeyond16:
        if (reply->size() > kHeaderSize + 16)
          std::fill(reply->begin() + kHeaderSize + 16, reply->end(), 0xFF);
        break;
      default:
        break;
    }
  }
  if (fault && (fault->kind == FaultKind::StallRead || fault->kind == FaultKind::TimeOutRead)) {
    pendingReadFault_ = fault;
  }
  // Records whether this packet queued a reply of its own. A stall removes the newest queued
  // entry, and without this flag it could take the answer to an earlier packet.
  pendingReadFaultQueued_ = false;
  if (attached() && reply) {
    replies_.push_back(QueuedReply{std::move(*reply), replyReady_});
    pendingReadFaultQueued_ = true;
  }
  return TransferOutcome::Ok;
}

// Ok without bytes means that nothing is queued; transferEnd_ then stays at the submission time.
std::optional<std::vector<std::uint8_t>> EmulatedDevice::TakeReply(TransferOutcome* outcome) {
  const DeviceDuration submitted = clock_->Now();
  transferEnd_ = submitted;
  TransferOutcome result = TransferOutcome::Ok;
  std::optional<std::vector<std::uint8_t>> reply;
  if (!attached()) {
    result = TransferOutcome::Gone;
  } else if (pendingReadFault_) {
    // A stall aborts the reply to the packet; after a time-out it comes late and stays queued.
    const bool stall = pendingReadFault_->kind == FaultKind::StallRead;
    result = stall ? TransferOutcome::Stall : TransferOutcome::TimeOut;
    if (stall) {
      // A halted endpoint answers the first IN token with its STALL handshake.
      transferEnd_ = timing_.InTransferEnd(submitted, submitted);
      if (pendingReadFaultQueued_ && !replies_.empty())
        replies_.pop_back();
    }
    // One read uses the fault up, so after a time-out the next call finds the reply still queued.
    pendingReadFault_.reset();
  } else if (!replies_.empty()) {
    reply = std::move(replies_.front().bytes);
    transferEnd_ = timing_.InTransferEnd(submitted, replies_.front().ready);
    replies_.pop_front();
  }
  if (outcome)
    *outcome = result;
  return reply;
}

std::optional<std::vector<std::uint8_t>> EmulatedDevice::Execute(
    std::span<const std::uint8_t> packet, DeviceDuration arrival) {
  replyReady_ = arrival + timing_.commandHandling;
  if (packet.empty())
    return std::nullopt;
  if (mode_ == DeviceMode::Bootloader)
    return ExecuteBootloader(packet, arrival);
  return ExecuteApplication(packet, arrival);
}

std::optional<std::vector<std::uint8_t>> EmulatedDevice::ExecuteBootloader(
    std::span<const std::uint8_t> packet, DeviceDuration arrival) {
  const std::uint8_t command = packet[0];
  // Version and reset need just the command byte, so they come before the header check.
  if (command == kReadVersion) {
    return std::vector<std::uint8_t>{kReadVersion, 0x02, version_, 0x01};
  }
  if (command == kResetDevice) {
    Reset(arrival);
    return std::nullopt;
  }
  if (packet.size() < kHeaderSize)
    return std::nullopt;  // a header is missing: ignored

  const std::uint8_t length = packet[1];
  const std::uint32_t address = AddressOf(packet);
  switch (command) {
    case kReadFlash: {
      constexpr std::size_t kShortRead = 16;
      std::size_t count = std::min<std::size_t>(length, kMaxReplyData);
      const bool mishandled = count > kShortRead && longReads_ != LongReadReply::Honoured;
      const bool mishandledHere =
          mishandled && address >= longReadsFrom_ && address <= longReadsTo_;
      if (mishandledHere && longReads_ == LongReadReply::CappedAt16)
        count = kShortRead;
      std::vector<std::uint8_t> reply(packet.begin(), packet.begin() + kHeaderSize);
      reply[1] = static_cast<std::uint8_t>(count);
      std::vector<std::uint8_t> data(count);
      for (std::size_t i = 0; i < count; ++i)
        data[i] = ReadableByte(address + static_cast<std::uint32_t>(i));
      // LongReadReplyData may read lastReadData_, so this must come before data replaces it. What
      // is stored then is the true content, not the altered bytes.
      std::vector<std::uint8_t> sent = mishandled ? LongReadReplyData(address, count) : data;
      reply.insert(reply.end(), sent.begin(), sent.end());
      lastReadData_ = std::move(data);
      if (mishandledHere) {
        // The count byte keeps the full number here, while CappedAt16 reports 16 and agrees with
        // its data.
        if (longReads_ == LongReadReply::CutShort)
          reply.resize(kHeaderSize + kShortRead);
        // Byte 3 holds address bits 8 to 15, so 0x0800 is echoed as 0x4800.
        if (longReads_ == LongReadReply::EchoesAnother)
          reply[3] ^= 0x40;
      }
      return reply;
    }
    case kWriteFlash: {
      // Flash can only clear bits: a write without an erase ANDs into what is there.
      const std::size_t count = std::min<std::size_t>(length, packet.size() - kHeaderSize);
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t target = address + static_cast<std::uint32_t>(i);
        // Bytes outside the application area are skipped without a sign in the reply; a host
        // learns of it by reading back.
        if (target >= kBootloaderEnd && target <= flashEnd()) {
          flash_[target] &= packet[kHeaderSize + i];
        }
      }
      // With the default timing, 16 bytes at 0x0800 end inside a 32-byte write block and add
      // nothing; 16 more at 0x0810 complete it and add 2 ms.
      replyReady_ += timing_.WriteTime(address, static_cast<std::uint32_t>(count));
      return std::vector<std::uint8_t>{kWriteFlash};
    }
    case kEraseFlash: {
      const std::uint32_t first = address & ~(kEraseBlockSize - 1);
      for (std::uint32_t block = 0; block < length; ++block) {
        const std::uint32_t start = first + block * kEraseBlockSize;
        if (start < kBootloaderEnd || start > flashEnd())
          continue;
        if (erasesIgnoredFrom_ && start >= *erasesIgnoredFrom_)
          continue;  // acknowledged all the same
        std::fill_n(flash_.begin() + start, kEraseBlockSize, 0xFF);
        // Skipped blocks cost no time and leave the signature as it is, so an erase of 0 blocks or
        // of the bootloader alone does not unsign the chip.
        replyReady_ += timing_.EraseTime(1);
        // New firmware is not trusted until it has been verified and signed again.
        flash_[kSignatureAddress] = 0xFF;
        flash_[kSignatureAddress + 1] = 0xFF;
      }
      return std::vector<std::uint8_t>{kEraseFlash};
    }
    case kSignFirmware: {
      // The signature is written through this command, since WriteFlash skips addresses below
      // kBootloaderEnd. Bits are just cleared, so it takes two 0x00 bytes to sign the chip. A
      // wrong address or length is acknowledged without a write.
      if (address == kSignatureAddress && length == 2 && packet.size() >= kHeaderSize + 2) {
        flash_[kSignatureAddress] &= packet[kHeaderSize];
        flash_[kSignatureAddress + 1] &= packet[kHeaderSize + 1];
        replyReady_ += timing_.WriteTime(kSignatureAddress, 2);
      }
      return std::vector<std::uint8_t>{kSignFirmware};
    }
    default:
      return std::nullopt;  // unknown to the bootloader: no answer
  }
}

std::optional<std::vector<std::uint8_t>> EmulatedDevice::ExecuteApplication(
    std::span<const std::uint8_t> packet, DeviceDuration arrival) {
  const std::uint8_t command = packet[0];
  if (command == kReadVersion) {
    return std::vector<std::uint8_t>{kReadVersion, 0x02, kApplicationVersion, 0x02};
  }
  if (command == kResetDevice) {
    Reset(arrival);
    return std::nullopt;
  }
  if (command == kActivateBootloader && packet.size() >= 4 && packet[1] == 0x02 &&
      packet[2] == 0xFE && packet[3] == 0xFF) {
    // Remembered for the next Reset; until then the application keeps answering.
    activateRequested_ = true;
    std::vector<std::uint8_t> reply(16, 0x00);
    std::copy_n(packet.begin(), std::min<std::size_t>(packet.size(), reply.size()), reply.begin());
    return reply;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> EmulatedDevice::LongReadReplyData(std::uint32_t address,
                                                            std::size_t count) {
  constexpr std::size_t kShortRead = 16;
  constexpr std::uint8_t kWrong = 0x5A;
  constexpr std::uint32_t kAlias = 0x4000;
  std::vector<std::uint8_t> data(count);
  // The cases that use fromHere judge the read by its start address, those with atOrAbove judge
  // byte by byte, so a read that crosses longReadsFrom_ can be wrong in part.
  const bool fromHere = address >= longReadsFrom_ && address <= longReadsTo_;
  const std::uint32_t nextBlock = (address | (kEraseBlockSize - 1)) + 1;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(i);
    std::uint8_t byte = ReadableByte(at);
    const bool atOrAbove = at >= longReadsFrom_ && at <= longReadsTo_;
    switch (longReads_) {
      case LongReadReply::WrongBeyond16:
        if (fromHere && i >= kShortRead)
          byte ^= kWrong;
        break;
      case LongReadReply::WrongBeyond32:
        if (fromHere && i >= 2 * kShortRead)
          byte ^= kWrong;
        break;
      case LongReadReply::WrongFrom:
        if (atOrAbove)
          byte ^= kWrong;
        break;
      case LongReadReply::WrongAcrossBlock:
        // From the next block on, the bytes of the block before are repeated: in a read from
        // 0x0835, address 0x0840 shows the byte at 0x0800.
        if (fromHere && at >= nextBlock)
          byte = ReadableByte(at - kEraseBlockSize);
        break;
      case LongReadReply::Aliased:
        if (atOrAbove && at >= kAlias)
          byte = ReadableByte(at - kAlias);
        break;
      case LongReadReply::Stale:
        // With no earlier read the data are zeros, as are the bytes beyond the previous read's
        // length.
        if (fromHere)
          byte = i < lastReadData_.size() ? lastReadData_[i] : 0x00;
        break;
      case LongReadReply::LooksErased:
        if (atOrAbove)
          byte = 0xFF;
        break;
      default:
        break;
    }
    data[i] = byte;
  }
  return data;
}

void EmulatedDevice::Reset(DeviceDuration arrival) {
  // Activation holds for one restart: the flag is read here and cleared next. Without it, the
  // signature decides.
  const DeviceMode next =
      activateRequested_ || !IsSigned() ? DeviceMode::Bootloader : DeviceMode::Application;
  activateRequested_ = false;
  Attach(next);
  // Set after Attach, which clears it. With the default timing the board is back 250.05 ms after
  // the packet arrived.
  awayUntil_ = arrival + timing_.commandHandling + timing_.Reenumeration();
  if (onReset)
    onReset(next);
}

}  // namespace vantro
