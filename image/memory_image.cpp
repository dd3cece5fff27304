#include "image/memory_image.h"

namespace vantro {

void EraseTPIC(TPIC& image) {
  image.Flash.fill(kErasedFlashCell);
  image.Eeprom.fill(kErasedCell);
  image.Id.fill(kErasedCell);
  image.Config.fill(kErasedCell);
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
