// What a chip is: the four PIC18F parts the bootloader runs on (one type, Chip, for every
// folder), the two items of the target selection that group them by flash size, and the
// figures of the flash that all four share.
// Every other folder takes these figures from here (the emulated device too).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantro {

// The bootloader sits below kApplicationAreaStart; commands change only the area above it.
inline constexpr std::uint32_t kApplicationAreaStart = 0x0800;
inline constexpr std::uint32_t kEraseBlockSize = 64;  // bytes one EraseFlash clears
inline constexpr std::uint8_t kWriteChunkSize = 16;   // bytes of one WriteFlash or ReadFlash

// The device ID words at the top of the configuration space: DEVID1 at kDeviceIdAddress holds
// the part number in bits 7..5 and the silicon revision in bits 4..0, DEVID2 after it is the
// same for the whole family.
inline constexpr std::uint32_t kDeviceIdAddress = 0x3FFFFE;
inline constexpr std::uint8_t kDeviceId2 = 0x12;
inline constexpr std::uint8_t kDeviceId1PartMask = 0xE0;

// Items of the target selection: both chips of one flash size share an item.
inline constexpr int kTargetPic18F4550 = 0;
inline constexpr int kTargetPic18F4455 = 1;

// The one chip type of every folder: the window's check, the terminal's chip names, the
// emulated device.
enum class Chip { Pic18F2455, Pic18F2550, Pic18F4455, Pic18F4550 };

struct ChipInfo {
  Chip chip;
  const char* name;        // "PIC18F4550"
  std::uint8_t partBits;   // DEVID1 with the revision masked off
  std::uint32_t flashEnd;  // last flash address, the end of the application area
  int target;              // the target selection's item of its flash size
};

inline constexpr std::array<ChipInfo, 4> kChips{{
    {Chip::Pic18F2455, "PIC18F2455", 0x60, 0x5FFF, kTargetPic18F4455},
    {Chip::Pic18F2550, "PIC18F2550", 0x40, 0x7FFF, kTargetPic18F4550},
    {Chip::Pic18F4455, "PIC18F4455", 0x20, 0x5FFF, kTargetPic18F4455},
    {Chip::Pic18F4550, "PIC18F4550", 0x00, 0x7FFF, kTargetPic18F4550},
}};

constexpr const ChipInfo& ChipInfoOf(Chip chip) {
  for (const ChipInfo& info : kChips) {
    if (info.chip == chip)
      return info;
  }
  return kChips.back();
}

// The items of the target selection, a view of the chip table: each names the chip that
// stands for its flash size, whose figures are the item's.
struct TargetInfo {
  int item;
  const char* text;  // the item's text in the window
  Chip chip;         // the 40-pin part of the item's two
};

inline constexpr std::array<TargetInfo, 2> kTargets{{
    {kTargetPic18F4550, "PIC18F2550 / 4550", Chip::Pic18F4550},
    {kTargetPic18F4455, "PIC18F2455 / 4455", Chip::Pic18F4455},
}};

// The chip that the two device ID bytes name, whatever its silicon revision; nothing for an
// ID of none of the four.
constexpr std::optional<Chip> ChipOfDeviceId(std::uint8_t devid1, std::uint8_t devid2) {
  if (devid2 != kDeviceId2)
    return std::nullopt;
  for (const ChipInfo& info : kChips) {
    if (info.partBits == (devid1 & kDeviceId1PartMask))
      return info.chip;
  }
  return std::nullopt;
}

// The chip of a number as the terminal program takes it ("4455" -> PIC18F4455): its name
// after the family's "PIC18F"; nothing for any other text.
constexpr std::optional<Chip> ChipOfNumber(std::string_view number) {
  constexpr std::string_view kFamily = "PIC18F";
  for (const ChipInfo& info : kChips) {
    const std::string_view name = info.name;
    if (name.starts_with(kFamily) && name.substr(kFamily.size()) == number)
      return info.chip;
  }
  return std::nullopt;
}

// "PIC18F4550" and so on.
inline std::string ChipName(Chip chip) {
  return ChipInfoOf(chip).name;
}

constexpr int TargetOfChip(Chip chip) {
  return ChipInfoOf(chip).target;
}

constexpr std::uint32_t ChipFlashEnd(Chip chip) {
  return ChipInfoOf(chip).flashEnd;
}

// The item's entry; an index that names no item (-1: none selected) reads as item 0.
constexpr const TargetInfo& TargetInfoOf(int item) {
  for (const TargetInfo& target : kTargets) {
    if (target.item == item)
      return target;
  }
  return kTargets[kTargetPic18F4550];
}

// The chip that stands for the item (-1, none selected, reads as item 0).
constexpr Chip ChipOfTarget(int item) {
  return TargetInfoOf(item).chip;
}

constexpr std::uint32_t TargetFlashEnd(int item) {
  return ChipFlashEnd(ChipOfTarget(item));
}

// Both chips of an item have its flash, and each item stands for a chip of its own.
static_assert([] {
  for (const ChipInfo& info : kChips) {
    const TargetInfo& target = TargetInfoOf(info.target);
    if (target.item != info.target || TargetOfChip(target.chip) != target.item ||
        ChipFlashEnd(target.chip) != info.flashEnd)
      return false;
  }
  return true;
}());

// The last flash address of the largest chip.
inline constexpr std::uint32_t kLargestFlashEnd = [] {
  std::uint32_t end = 0;
  for (const ChipInfo& info : kChips)
    end = info.flashEnd > end ? info.flashEnd : end;
  return end;
}();

}  // namespace vantro
