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
      image.Flash[cell.index] = value;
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
