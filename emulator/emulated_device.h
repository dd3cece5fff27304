// A model of the device side: a PIC18F2550/4550 or PIC18F2455/4455 with a USB bootloader below
// 0x0800, written from what the program sends and expects. Transport-independent: a backend
// hands it each OUT packet and fetches the reply for the next IN transfer. It records every
// packet it receives and takes scripted faults, so tests can watch and disturb a conversation.
//
// Every transfer costs device time by the timing model (device_timing.h): the device reads its
// clock when the host submits a transfer and says when the host sees it end (transferEnd()).
// The backend lets the clock reach that time: the in-process library waits on it; the umockdev
// bus only advances a counting clock and never holds its handler. A reset takes the device off
// the bus until the clock has reached the time it is back.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/chip.h"
#include "core/device_clock.h"
#include "emulator/device_timing.h"

namespace vantro {

// The bootloader version that an emulated chip reports unless told another: 5 for the chips of
// the small flash, which detection answers by selecting their target item, 4 for the others.
constexpr std::uint8_t DefaultBootloaderVersion(Chip chip) {
  return TargetOfChip(chip) == kTargetPic18F4455 ? 5 : 4;
}

enum class DeviceMode {
  Bootloader,   // answers ReadVersion with kind 1 and takes the flash commands
  Application,  // answers ReadVersion with kind 2 and takes ActivateBootloader
  Detached,     // not on the bus
};

// What a scripted fault does to the exchange it hits.
enum class FaultKind {
  NoReply,         // packet taken, but no reply: the host's read times out
  ShortReply,      // only the first `length` reply bytes are delivered
  ChangedByte,     // reply byte `offset` is XORed with `mask`
  IgnorePacket,    // the write succeeds, the device drops the packet (no effect, no reply)
  StallWrite,      // the OUT transfer stalls
  StallRead,       // the IN transfer stalls (the packet has taken effect)
  TimeOutWrite,    // the OUT transfer times out (packet not taken)
  TimeOutRead,     // the IN transfer times out (the packet has taken effect); the reply comes
                   // late and waits, queued, for the next IN transfer, as from a slow device
  Detach,          // the device leaves the bus on this packet, before acting on it
  ErasedBeyond16,  // a ReadFlash of more than 16 bytes: the data bytes after the 16th read
                   // 0xFF (only such reads match)
};

// Which exchange a fault hits: the n-th packet in the recording (0-based, counted since the
// last ClearRecording), and/or every packet with a given command (and address), and/or every
// ReadFlash, WriteFlash and EraseFlash whose bytes (blocks) hold a given address. Unset fields
// match anything.
struct Fault {
  FaultKind kind = FaultKind::NoReply;
  std::optional<std::size_t> exchange;
  std::optional<std::uint8_t> command;
  std::optional<std::uint32_t> address;
  // The exchange's bytes hold this flash address: a read or write of the bytes from its
  // address on, an erase of the blocks from its address on.
  std::optional<std::uint32_t> covering;
  std::size_t length = 0;    // ShortReply: bytes delivered
  std::size_t offset = 5;    // ChangedByte: reply byte index (with covering: that address's)
  std::uint8_t mask = 0x01;  // ChangedByte: bits flipped
  bool once = true;          // false: hits every matching exchange
  std::optional<std::size_t> times;  // set: hits this many matching exchanges, once aside

  static Fault AtExchange(std::size_t n, FaultKind kind);
  static Fault OnCommand(std::uint8_t command, std::optional<std::uint32_t> address,
                         FaultKind kind);
};

// How the device answers a ReadFlash that asks for more than 16 bytes. Anything but Honoured
// models a bootloader (or a link) that mishandles long reads; 16-byte reads stay right. Each
// takes the address from which it mishandles them (see SetLongReadReply).
enum class LongReadReply {
  Honoured,          // the bytes asked for, up to 59, declared as such
  CappedAt16,        // 16 bytes, declared as 16: a bootloader that ignores the length byte
  CutShort,          // declares the bytes asked for, but the reply ends after the 16th
  WrongBeyond16,     // declares and delivers them, but the bytes after the 16th are wrong
  WrongBeyond32,     // the same after the 32nd
  WrongFrom,         // the bytes at the addresses given are wrong
  WrongAcrossBlock,  // the bytes beyond the first 64-byte block boundary that the reply
                     // crosses are those 64 bytes lower (a block buffer that wraps)
  Aliased,           // the bytes at the addresses given are those 0x4000 lower
  Stale,             // the data bytes of the previous ReadFlash reply, of whatever length
  LooksErased,       // the bytes at the addresses given read 0xFF
  EchoesAnother,     // the bytes are right, but the reply echoes another address
};

// What a backend must do with the transfers of one exchange.
enum class TransferOutcome { Ok, Stall, TimeOut, Gone };

class EmulatedDevice {
 public:
  // First application address: the bootloader below it is out of the commands' reach.
  static constexpr std::uint32_t kBootloaderEnd = kApplicationAreaStart;
  static constexpr std::uint32_t kEraseBlockSize = ::vantro::kEraseBlockSize;
  static constexpr std::uint32_t kSignatureAddress = 0x0000FE;
  static constexpr std::size_t kMaxFlash = kLargestFlashEnd + 1;

  explicit EmulatedDevice(Chip chip = Chip::Pic18F4550, std::uint8_t bootloaderVersion = 4,
                          DeviceMode mode = DeviceMode::Bootloader);
  EmulatedDevice(EmulatedDevice&&) = default;
  EmulatedDevice& operator=(EmulatedDevice&&) = default;

  // The device's clock: its own virtual clock unless UseClock chose another (a real-time clock
  // for a user who watches an upload). Switch before the first exchange; the clock must
  // outlive the device's use of it.
  DeviceClock& clock() { return *clock_; }
  const DeviceClock& clock() const { return *clock_; }
  void UseClock(DeviceClock& clock) { clock_ = &clock; }

  DeviceTiming& timing() { return timing_; }
  const DeviceTiming& timing() const { return timing_; }

  // When the host sees the latest transfer end: the OUT transfer after ReceivePacket, the IN
  // transfer after TakeReply. A transfer that goes unanswered (no reply, a time-out) has no end
  // of its own: the host's time-out decides, and this is the time it was submitted.
  DeviceDuration transferEnd() const { return transferEnd_; }
  // While away after a reset: when the device is back on the bus.
  std::optional<DeviceDuration> backOnBus() const;

  // The host's OUT transfer of one packet. Returns how the transfer ends; on Ok (and on a
  // read-side fault) the device has acted on the packet and queued its reply, if it has one.
  TransferOutcome ReceivePacket(std::span<const std::uint8_t> packet);

  // The host's IN transfer: the oldest queued reply, or nothing (the read times out).
  // `outcome` reports a scripted stall or time-out of this transfer. Replies queue up: one
  // that a timed-out transfer did not take is delivered to the next IN transfer, before the
  // reply to any later packet.
  std::optional<std::vector<std::uint8_t>> TakeReply(TransferOutcome* outcome = nullptr);

  Chip chip() const { return chip_; }
  std::uint32_t flashEnd() const;  // last implemented flash address
  // Detached while away after a reset.
  DeviceMode mode() const { return Away() ? DeviceMode::Detached : mode_; }
  // The mode it is in, or while away after a reset the one it comes back in.
  DeviceMode settledMode() const { return mode_; }
  bool attached() const { return mode() != DeviceMode::Detached; }
  // Grows on every detach, attach and reset: a pipe opened before belongs to a device that
  // is gone.
  std::uint64_t generation() const { return generation_; }
  std::uint8_t bootloaderVersion() const { return version_; }

  // Flash as the chip holds it; unimplemented addresses read 0x00.
  std::uint8_t FlashByte(std::uint32_t address) const;
  std::span<const std::uint8_t> flash() const;
  // Puts bytes into flash directly, as a programmer would (the bootloader itself, firmware).
  void ProgramFlash(std::uint32_t address, std::span<const std::uint8_t> bytes);
  // The signature word at 0x0000FE is 0x0000 once SignFirmware has run; erasing the
  // application area clears it again.
  bool IsSigned() const;

  // Leaves or re-enters the bus. A detached device answers nothing; re-attaching enters the
  // mode the device boots into.
  void Detach();
  void Attach(DeviceMode mode);
  // A reset re-enumerates: the device leaves the bus and comes back, once the clock has passed
  // the re-enumeration time, in bootloader mode after ActivateBootloader or when unsigned, else
  // in application mode. Called when the device leaves; a backend that emulates the bus
  // (umockdev) uses it to re-plug the device.
  std::function<void(DeviceMode next)> onReset;

  // The device ID words at 0x3FFFFE (DEVID1: part number in bits 7..5, silicon revision in
  // bits 4..0) and 0x3FFFFF (DEVID2, 0x12 for the whole family), which ReadFlash returns as
  // the chip's own. By default those of the device's chip, of revision 7.
  static constexpr std::uint32_t kDeviceIdAddress = ::vantro::kDeviceIdAddress;
  void SetDeviceId(std::uint8_t devid1, std::uint8_t devid2);

  void AddFault(const Fault& fault);
  void ClearFaults();

  // Long reads mishandled as `reply` says: for the kinds that name an address, the bytes from
  // `from` to `to`; for the others, the reads that start there.
  void SetLongReadReply(LongReadReply reply, std::uint32_t from = 0, std::uint32_t to = 0xFFFFFF) {
    longReads_ = reply;
    longReadsFrom_ = from;
    longReadsTo_ = to;
  }
  // EraseFlash of the blocks at `from` and above is acknowledged, but not done.
  void IgnoreErasesFrom(std::optional<std::uint32_t> from) { erasesIgnoredFrom_ = from; }

  // Every packet received (only the bytes that went out), in order; faulted ones included.
  const std::vector<std::vector<std::uint8_t>>& receivedPackets() const { return received_; }
  void ClearRecording() { received_.clear(); }

  // How many replies wait on the IN endpoint.
  std::size_t queuedReplies() const { return replies_.size(); }

 private:
  std::optional<Fault> MatchFault(std::span<const std::uint8_t> packet);
  // Each acts on the packet that arrived at `arrival` and sets when its reply is ready.
  std::optional<std::vector<std::uint8_t>> Execute(std::span<const std::uint8_t> packet,
                                                   DeviceDuration arrival);
  std::optional<std::vector<std::uint8_t>> ExecuteBootloader(std::span<const std::uint8_t> packet,
                                                             DeviceDuration arrival);
  std::optional<std::vector<std::uint8_t>> ExecuteApplication(std::span<const std::uint8_t> packet,
                                                              DeviceDuration arrival);
  void Reset(DeviceDuration arrival);
  bool Away() const { return awayUntil_ && clock_->Now() < *awayUntil_; }
  // A byte as ReadFlash returns it: flash, or the device ID.
  std::uint8_t ReadableByte(std::uint32_t address) const;

  std::unique_ptr<VirtualClock> ownClock_ = std::make_unique<VirtualClock>();
  DeviceClock* clock_ = ownClock_.get();
  DeviceTiming timing_;
  DeviceDuration transferEnd_{};
  DeviceDuration replyReady_{};
  // Set by a reset: the device is off the bus until then, and comes back in mode_.
  std::optional<DeviceDuration> awayUntil_;
  Chip chip_;
  std::uint8_t version_;
  DeviceMode mode_;
  bool activateRequested_ = false;
  std::uint64_t generation_ = 0;
  std::array<std::uint8_t, kMaxFlash> flash_{};
  struct QueuedReply {
    std::vector<std::uint8_t> bytes;
    DeviceDuration ready;  // when the device has it ready for an IN transfer
  };
  std::deque<QueuedReply> replies_;
  std::optional<Fault> pendingReadFault_;
  bool pendingReadFaultQueued_ = false;  // the faulted packet's reply is the newest queued
  std::vector<Fault> faults_;
  std::vector<std::vector<std::uint8_t>> received_;
  std::array<std::uint8_t, 2> deviceId_{};
  LongReadReply longReads_ = LongReadReply::Honoured;
  std::uint32_t longReadsFrom_ = 0;
  std::uint32_t longReadsTo_ = 0xFFFFFF;
  std::optional<std::uint32_t> erasesIgnoredFrom_;
  // The data bytes of the latest ReadFlash reply (a Stale device sends them again).
  std::vector<std::uint8_t> lastReadData_;
  std::vector<std::uint8_t> LongReadReplyData(std::uint32_t address, std::size_t count);
};

}  // namespace vantro
