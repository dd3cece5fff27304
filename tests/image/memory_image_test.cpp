/*
 * Checks the storage rules of the image: erasing sets all cells to ones, an absolute address leads
 * to one field and index or to none, and a stored byte clears the upper bits of its cell. The
 * address cases are a table run through one parameterized test.
 */
#include "image/memory_image.h"

#include <gtest/gtest.h>

#include <memory>

namespace vantro {
namespace {

TEST(EraseTPIC, SetsEveryCellOfAllFourFieldsToAllOnes) {
  auto image = std::make_unique<TPIC>();
  // Starting from zeros, a field that EraseTPIC skipped would show up below.
  image->Flash.fill(0);
  image->Eeprom.fill(0);
  image->Id.fill(0);
  image->Config.fill(0);
  EraseTPIC(*image);
  for (auto cell : image->Flash)
    ASSERT_EQ(cell, 0xFFFFFFFFu);
  for (auto cell : image->Eeprom)
    ASSERT_EQ(cell, 0xFFFF);
  for (auto cell : image->Id)
    ASSERT_EQ(cell, 0xFFFF);
  for (auto cell : image->Config)
    ASSERT_EQ(cell, 0xFFFF);
}

// With ImageField::None the index is just a filler and is not compared.
struct MapCase {
  std::uint32_t address;
  ImageField field;
  std::uint32_t index;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of MapCase;
// a failing case then shows its address in hex.
void PrintTo(const MapCase& c, std::ostream* os) {
  *os << std::hex << c.address;
}

class AddressMap : public ::testing::TestWithParam<MapCase> {};

TEST_P(AddressMap, SendsAnAddressToItsFieldAndCell) {
  const MapCase& c = GetParam();
  const MappedCell cell = MapAddress(c.address);
  EXPECT_EQ(cell.field, c.field);
  if (c.field != ImageField::None) {
    EXPECT_EQ(cell.index, c.index);
  }
}

// Each range is probed at its first and last address and just outside: 0x30000D gives Config index
// 13, 0x30000E gives None.
INSTANTIATE_TEST_SUITE_P(
    BothBoundsOfEveryRange, AddressMap,
    ::testing::Values(
        MapCase{0x000000, ImageField::Flash, 0}, MapCase{0x01FFFF, ImageField::Flash, 0x1FFFF},
        MapCase{0x020000, ImageField::None, 0}, MapCase{0x1FFFFF, ImageField::None, 0},
        MapCase{0x200000, ImageField::Id, 0}, MapCase{0x200007, ImageField::Id, 7},
        MapCase{0x200008, ImageField::None, 0}, MapCase{0x2FFFFF, ImageField::None, 0},
        MapCase{0x300000, ImageField::Config, 0}, MapCase{0x30000D, ImageField::Config, 13},
        MapCase{0x30000E, ImageField::None, 0}, MapCase{0xEFFFFF, ImageField::None, 0},
        MapCase{0xF00000, ImageField::Eeprom, 0}, MapCase{0xF003FF, ImageField::Eeprom, 1023},
        MapCase{0xF00400, ImageField::None, 0}, MapCase{0x7FFFFFFF, ImageField::None, 0}));

TEST(StoreByte, KeepsTheByteInTheLowBitsWithTheUpperBitsClear) {
  auto image = std::make_unique<TPIC>();
  EraseTPIC(*image);
  EXPECT_TRUE(StoreByte(*image, 0x0800, 0x5A));
  EXPECT_TRUE(StoreByte(*image, 0x200007, 0xA5));
  EXPECT_TRUE(StoreByte(*image, 0x30000D, 0x00));
  // A stored 0xFF reads 0x00FF, which stays distinct from the erased 0xFFFF.
  EXPECT_TRUE(StoreByte(*image, 0xF003FF, 0xFF));
  // Config[14] and Eeprom[1024] exist in the arrays but lie past the mapped ranges, so both stores
  // are refused and the cells must still be erased.
  EXPECT_FALSE(StoreByte(*image, 0x30000E, 0x11));
  EXPECT_FALSE(StoreByte(*image, 0xF00400, 0x22));
  EXPECT_EQ(image->Flash[0x800], 0x0000005Au);
  EXPECT_EQ(image->Id[7], 0x00A5);
  EXPECT_EQ(image->Config[13], 0x0000);
  EXPECT_EQ(image->Eeprom[1023], 0x00FF);
  EXPECT_EQ(image->Config[14], 0xFFFF);
  EXPECT_EQ(image->Eeprom[1024], 0xFFFF);
}

}  // namespace
}  // namespace vantro
