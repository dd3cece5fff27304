/*
 * Loads raw bytes into a chip image, from memory or from a file, and checks which cells and which
 * 64-byte flash blocks end up filled. Expected cells are held as a map from address to value and
 * compared with what the image reports as filled, so a stray write shows as well as a missing one.
 * Reading a range back gives the reverse path and closes the round trip. Refused loads return
 * their error as text in the result instead of throwing.
 */
#include "image/binary_image.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hex_test_support.h"

namespace vantro {
namespace {

using testing::FilledCells;
using testing::Pattern;
using testing::TempDir;

std::string Text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The image starts full of zeros with its blocks marked used, so the comparison also fails if the
// load skips the erase or keeps old marks.
TEST(BinaryImageTest, PlacesByteZeroAtTheAddressAndLeavesEverythingElseErased) {
  auto image = std::make_unique<TPIC>();
  image->Flash.fill(0);  // what an earlier load left
  image->Eeprom.fill(0);
  image->usedBlocks.set();
  const std::vector<std::uint8_t> bytes = Pattern(0, 100);
  const BinaryLoad load = LoadBinaryBytes(bytes, 0x1234, *image);
  ASSERT_FALSE(load.error) << *load.error;
  EXPECT_EQ(load.size, 100u);
  std::map<std::uint32_t, std::uint32_t> expected;
  testing::ExpectBytes(expected, 0x1234, bytes);
  EXPECT_EQ(FilledCells(*image), expected);
  // 0x1234..0x1297: the blocks from 0x1200, 0x1240 and 0x1280 are the file's, however much
  // of each it fills.
  EXPECT_EQ(image->usedBlocks, testing::BlocksOfFilledFlash(*image));
  EXPECT_EQ(UsedBlockCount(*image, 0, kFlashLast), 3u);
  EXPECT_TRUE(FlashBlockUsed(*image, 0x1200));
  EXPECT_FALSE(FlashBlockUsed(*image, 0x12C0));
}

TEST(BinaryImageTest, AnEmptyFileUsesNoBlockAndAStampMarksItsBlock) {
  auto image = std::make_unique<TPIC>();
  ASSERT_FALSE(LoadBinaryBytes({}, 0x0800, *image).error);
  EXPECT_EQ(UsedBlockCount(*image, 0, kFlashLast), 0u);
  // 0x0FFF is the last byte of the block from 0x0FC0, so marking any address inside a block marks
  // the whole block.
  MarkFlashBlockUsed(*image, 0x0FFF);
  MarkFlashBlockUsed(*image, kFlashLast + 1);  // beyond flash: nothing
  EXPECT_EQ(UsedBlockCount(*image, 0, kFlashLast), 1u);
  EXPECT_TRUE(FlashBlockUsed(*image, 0x0FC0));
  // Counted by where the block starts.
  EXPECT_EQ(UsedBlockCount(*image, 0x0FC1, kFlashLast), 0u);
  // Both ends of the range are inclusive: the block that starts exactly at 0x0FC0 counts here,
  // while a range from 0x0FC1 misses it.
  EXPECT_EQ(UsedBlockCount(*image, 0x0800, 0x0FC0), 1u);
}

TEST(BinaryImageTest, FileRoundTripsThroughTheImageAtAnyAddress) {
  TempDir dir;
  // 0x00 and 0xFF included: every byte is a byte, none is "empty".
  std::vector<std::uint8_t> bytes = Pattern(0x0800, 3000);
  bytes[0] = 0xFF;
  bytes[1] = 0x00;
  const std::string file = dir.Write("app.bin", Text(bytes));
  auto image = std::make_unique<TPIC>();
  for (const std::uint32_t address : {kDefaultBinaryAddress, 0x0000u, 0x7000u}) {
    SCOPED_TRACE(address);
    const BinaryLoad load = LoadBinaryFile(file, address, *image);
    ASSERT_FALSE(load.error) << *load.error;
    EXPECT_EQ(load.size, bytes.size());
    EXPECT_EQ(BinaryOfRange(*image, address, address + 2999), bytes);
    // Address 0 has no cell before it, and the unsigned subtraction would wrap to 0xFFFFFFFF.
    if (address > 0) {
      EXPECT_EQ(image->Flash[address - 1], kErasedFlashCell);
    }
    EXPECT_EQ(image->Flash[address + 3000], kErasedFlashCell);
  }
  // An empty file is no error, and it still erases what the last round of the loop loaded.
  EXPECT_EQ(LoadBinaryFile(dir.Write("empty.bin", ""), 0x0800, *image).size, 0u);
  EXPECT_TRUE(FilledCells(*image).empty());
}

TEST(BinaryImageTest, RefusesWhatTheImageCannotHoldOrTheFileSystemWillNotGive) {
  TempDir dir;
  auto image = std::make_unique<TPIC>();
  // Up to the last flash cell fits; one byte more does not, and leaves the image erased.
  const std::uint32_t room = 0x20000 - 0x0800;
  // 0x20000 - 0x0800 is 129024 bytes, which end exactly at 0x1FFFF.
  ASSERT_FALSE(LoadBinaryBytes(std::vector<std::uint8_t>(room, 0x11), 0x0800, *image).error);
  const std::string big = dir.Write("big.bin", std::string(room + 1, '\x22'));
  const BinaryLoad tooLong = LoadBinaryFile(big, 0x0800, *image);
  ASSERT_TRUE(tooLong.error);
  EXPECT_EQ(*tooLong.error,
            big + ": 129025 bytes from 0x0800 reach 0x20000, beyond the flash (0x1FFFF)");
  EXPECT_TRUE(FilledCells(*image).empty());

  const BinaryLoad missing = LoadBinaryFile(dir.PathOf("none.bin"), 0x0800, *image);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(*missing.error,
            "cannot read " + dir.PathOf("none.bin") + ": No such file or directory");
  const BinaryLoad directory = LoadBinaryFile(dir.PathOf(""), 0x0800, *image);
  ASSERT_TRUE(directory.error);
  EXPECT_EQ(*directory.error, dir.PathOf("") + " is not a regular file");
}

TEST(BinaryImageTest, RangeGivesEachCellsLowByteAndErasedCellsAsFF) {
  auto image = std::make_unique<TPIC>();
  EraseTPIC(*image);
  // A cell is wider than a byte: 0x1234 comes back as 0x34.
  image->Flash[0x0801] = 0x1234;  // only the low 8 bits are the chip's
  EXPECT_EQ(BinaryOfRange(*image, 0x0800, 0x0802), (std::vector<std::uint8_t>{0xFF, 0x34, 0xFF}));
  // Nothing past the end of the flash.
  EXPECT_EQ(BinaryOfRange(*image, 0x1FFFE, 0x20005).size(), 2u);
}

}  // namespace
}  // namespace vantro
