// The chip table's lookups: each target item with its text, its flash end and its two chips,
// and the chip numbers the terminal program takes. (The device ID lookup is checked through
// the chip check, tests/operations/flash_area_test.cpp.)
#include "core/chip.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vantro {
namespace {

struct TargetCase {
  int item;
  std::string text;
  std::uint32_t flashEnd;
  std::vector<std::string> numbers;  // the chips of the item
};

TEST(ChipTable, EachTargetItemHoldsItsTwoChipsAndTheirFlashEnd) {
  const TargetCase cases[] = {
      {0, "PIC18F2550 / 4550", 0x7FFF, {"2550", "4550"}},
      {1, "PIC18F2455 / 4455", 0x5FFF, {"2455", "4455"}},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TargetInfoOf(c.item).item, c.item);
    EXPECT_EQ(TargetInfoOf(c.item).text, c.text);
    EXPECT_EQ(TargetFlashEnd(c.item), c.flashEnd);
    EXPECT_EQ(ChipName(ChipOfTarget(c.item)), "PIC18F" + c.numbers.back());
    for (const std::string& number : c.numbers) {
      const std::optional<Chip> chip = ChipOfNumber(number);
      ASSERT_TRUE(chip.has_value()) << number;
      EXPECT_EQ(ChipName(*chip), "PIC18F" + number);
      EXPECT_EQ(TargetOfChip(*chip), c.item) << number;
      EXPECT_EQ(ChipFlashEnd(*chip), c.flashEnd) << number;
    }
  }
  EXPECT_EQ(kLargestFlashEnd, 0x7FFFu);
}

TEST(ChipTable, NoSelectionReadsAsTheLargeChipsItem) {
  EXPECT_EQ(TargetFlashEnd(-1), 0x7FFFu);
  EXPECT_EQ(TargetInfoOf(-1).item, kTargetPic18F4550);
  EXPECT_EQ(ChipOfTarget(-1), Chip::Pic18F4550);
}

TEST(ChipTable, OnlyAWholeChipNumberNamesAChip) {
  for (const char* text : {"", "55", "455", "44550", "PIC18F4455", "pic18f4455", "4620", "4455 "})
    EXPECT_FALSE(ChipOfNumber(text).has_value()) << '"' << text << '"';
}

}  // namespace
}  // namespace vantro
