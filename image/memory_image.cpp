/*
 * Turns absolute HEX addresses into cells of a TPIC and keeps, beside the cells, a bit for each
 * flash block that received a byte. StoreByte sends an address through MapAddress, writes the
 * selected cell and, for flash, marks its block; the two query functions read those bits back.
 * EraseTPIC has to run before the first store, since it sets up both the cells and the bits.
 */
#include "image/memory_image.h"

#include <cstring>

namespace vantro {

// The erased value of every cell is all bits set, so each field is erased with a byte fill of
// 0xFF, field by field: a single memory pass, cheap enough for every load.
void EraseTPIC(TPIC& image) {
  static_assert(kErasedFlashCell == 0xFFFFFFFF && kErasedCell == 0xFFFF);
  std::memset(image.Flash.data(), 0xFF, sizeof(image.Flash));
  std::memset(image.Eeprom.data(), 0xFF, sizeof(image.Eeprom));
  std::memset(image.Id.data(), 0xFF, sizeof(image.Id));
  std::memset(image.Config.data(), 0xFF, sizeof(image.Config));
  // Without this, blocks marked by an earlier load would still count as used.
  image.usedBlocks.reset();
}

void MarkFlashBlockUsed(TPIC& image, std::uint32_t address) {
  if (address <= kFlashLast)
    image.usedBlocks.set(address / kFlashBlockSize);
}

bool FlashBlockUsed(const TPIC& image, std::uint32_t address) {
  return address <= kFlashLast && image.usedBlocks.test(address / kFlashBlockSize);
}

std::size_t UsedBlockCount(const TPIC& image, std::uint32_t first, std::uint32_t last) {
  std::size_t count = 0;
  // Rounding up skips a block that starts before first: first = 1 gives (1 + 63) / 64 = 1, so
  // block 0 is left out, while first = 0 gives block 0. The 64-bit sum cannot wrap for a first
  // near 0xFFFFFFFF.
  for (std::uint64_t block = (std::uint64_t{first} + kFlashBlockSize - 1) / kFlashBlockSize;
       block < kFlashBlocks && block * kFlashBlockSize <= last; ++block) {
    count += image.usedBlocks.test(static_cast<std::size_t>(block)) ? 1 : 0;
  }
  return count;
}

MappedCell MapAddress(std::uint32_t address) {
  if (address <= kFlashLast)
    return {ImageField::Flash, address - kFlashFirst};
  if (address >= kIdFirst && address <= kIdLast)
    return {ImageField::Id, address - kIdFirst};
  if (address >= kConfigFirst && address <= kConfigLast) {
    return {ImageField::Config, address - kConfigFirst};
  }
  if (address >= kEepromFirst && address <= kEepromLast) {
    return {ImageField::Eeprom, address - kEepromFirst};
  }
  return {ImageField::None, 0};
}

bool StoreByte(TPIC& image, std::uint32_t address, std::uint8_t value) {
  const MappedCell cell = MapAddress(address);
  switch (cell.field) {
    case ImageField::Flash:
      // The byte is widened, so a stored 0xFF becomes 0x000000FF and stays distinct from the
      // erased 0xFFFFFFFF.
      image.Flash[cell.index] = value;
      // The index serves as the address here because kFlashFirst is 0.
      MarkFlashBlockUsed(image, cell.index);
      return true;
    case ImageField::Id:
      image.Id[cell.index] = value;
      return true;
    case ImageField::Config:
      image.Config[cell.index] = value;
      return true;
    case ImageField::Eeprom:
      image.Eeprom[cell.index] = value;
      return true;
    case ImageField::None:
      break;
  }
  return false;
}

}  // namespace vantro
