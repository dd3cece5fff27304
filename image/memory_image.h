// The host's copy of the chip: one cell for every location of program flash, ID locations,
// configuration bytes and data EEPROM. A filled cell holds a byte in its low 8 bits; an erased
// cell has all bits set. Every user takes the low 8 bits only.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>

namespace vantro {

// Flash is erased and written in blocks of this many bytes.
inline constexpr std::uint32_t kFlashBlockSize = 64;
inline constexpr std::size_t kFlashBlocks = 0x20000 / kFlashBlockSize;

struct TPIC {
  std::array<std::uint32_t, 0x20000> Flash;  // cell n is byte address n
  std::array<std::uint16_t, 0x800> Eeprom;   // cell n is EEPROM byte n (map reaches 0..1023)
  std::array<std::uint16_t, 8> Id;
  std::array<std::uint16_t, 15> Config;  // map reaches 0..13
  // The flash blocks that a load (or a stamp after it) set any byte in, 0xFF included: bit n
  // is the block from byte address n * kFlashBlockSize. Cleared with the cells.
  std::bitset<kFlashBlocks> usedBlocks;
};

inline constexpr std::uint32_t kErasedFlashCell = 0xFFFFFFFF;
inline constexpr std::uint16_t kErasedCell = 0xFFFF;

// Sets every cell of all four fields to the erased value.
void EraseTPIC(TPIC& image);

// The field an absolute HEX address falls into.
enum class ImageField { Flash, Id, Config, Eeprom, None };

struct MappedCell {
  ImageField field;
  std::uint32_t index;  // cell index within the field
};

inline constexpr std::uint32_t kFlashFirst = 0x000000, kFlashLast = 0x01FFFF;
inline constexpr std::uint32_t kIdFirst = 0x200000, kIdLast = 0x200007;
inline constexpr std::uint32_t kConfigFirst = 0x300000, kConfigLast = 0x30000D;
inline constexpr std::uint32_t kEepromFirst = 0xF00000, kEepromLast = 0xF003FF;

// The address map: which field and cell an absolute address selects (None: discarded).
MappedCell MapAddress(std::uint32_t absoluteAddress);

// Stores a byte at an absolute address; false when the address falls into no field. A flash
// byte marks its block used.
bool StoreByte(TPIC& image, std::uint32_t absoluteAddress, std::uint8_t value);

// Marks the flash block that holds the address as used (an address beyond flash: nothing).
void MarkFlashBlockUsed(TPIC& image, std::uint32_t flashAddress);

// True when the block that holds the flash address is used.
bool FlashBlockUsed(const TPIC& image, std::uint32_t flashAddress);

// The number of used blocks that start inside [first, last].
std::size_t UsedBlockCount(const TPIC& image, std::uint32_t first, std::uint32_t last);

}  // namespace vantro
