/*
 * Pins the text WriteHexImage makes of an image: which cells it writes, where a record breaks,
 * when a Linear record comes in and how lines end. The first three tests compare it with exact
 * text built by the record helpers. The last sends random images through a temporary file and
 * LoadFile, then compares all four arrays, so it depends on the reader as well as the writer.
 */
#include "image/hex_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <utility>

#include "hex_test_support.h"
#include "image/hex_reader.h"
#include "tests/support/recording_messages.h"

namespace vantro {
namespace {

using testing::Data;
using testing::FilledCells;
using testing::kEnd;
using testing::Linear;
using testing::Lines;
using testing::Pattern;
using testing::RecordingMessages;
using testing::TempDir;

// The image goes on the heap because its flash array alone takes at least 0x20000 cells of 32
// bits, 512 KiB.
std::unique_ptr<TPIC> ErasedImage() {
  auto image = std::make_unique<TPIC>();
  EraseTPIC(*image);
  return image;
}

TEST(WriteHexImage, WritesFilledCellsInRecordsOfAtMost16AlignedBytes) {
  auto image = ErasedImage();
  // These 19 bytes, 0x0805 to 0x0817, must split at the 16-byte boundary 0x0810, giving records of
  // 11 and 8 bytes.
  for (std::uint32_t a = 0x0805; a < 0x0818; ++a)
    StoreByte(*image, a, Pattern(a, 1)[0]);
  StoreByte(*image, 0x0820, 0xFF);  // a filled 0xFF is no erased cell
  // Page 1, offset 0xFFFF: the first cell to need a Linear record, since page 0 is written without
  // one.
  StoreByte(*image, 0x1FFFF, 0x01);
  StoreByte(*image, 0x200000, 0x02);
  StoreByte(*image, 0x200001, 0x03);
  StoreByte(*image, 0x30000D, 0x04);
  StoreByte(*image, 0xF003FF, 0x05);
  image->Eeprom[1024] = 0x06;  // beyond the address map: has no address to be written at

  EXPECT_EQ(WriteHexImage(*image),
            Lines({Data(0x0805, Pattern(0x0805, 11)), Data(0x0810, Pattern(0x0810, 8)),
                   Data(0x0820, {0xFF}), Linear(1), Data(0xFFFF, {0x01}), Linear(0x20),
                   Data(0, {0x02, 0x03}), Linear(0x30), Data(0xD, {0x04}), Linear(0xF0),
                   Data(0x3FF, {0x05}), kEnd}));
}

TEST(WriteHexImage, AnErasedImageIsTheEndRecordAlone) {
  EXPECT_EQ(WriteHexImage(*ErasedImage()), Lines({kEnd}));
}

TEST(WriteHexImage, EndsEveryLineWithTheLineEndAskedFor) {
  auto image = ErasedImage();
  StoreByte(*image, 0x0800, 0x12);
  StoreByte(*image, 0x10000, 0x34);
  EXPECT_EQ(WriteHexImage(*image, "\n"),
            Lines({Data(0x0800, {0x12}), Linear(1), Data(0, {0x34}), kEnd}, "\n"));
}

// What the writer writes, the reader reads back cell for cell, with either line end.
TEST(WriteHexImage, ReadsBackAsTheSameImage) {
  // The fixed seed repeats the same images on every run. Density 0.3 leaves gaps that break
  // records up; 1.0 fills every mapped cell.
  std::mt19937 random(20261220);
  for (const auto& [density, lineEnd] : {std::pair{0.3, "\r\n"}, std::pair{1.0, "\n"}}) {
    auto image = ErasedImage();
    std::bernoulli_distribution filled(density);
    auto fill = [&](std::uint32_t first, std::uint32_t last) {
      for (std::uint32_t a = first; a <= last; ++a) {
        if (filled(random))
          StoreByte(*image, a, static_cast<std::uint8_t>(random()));
      }
    };
    fill(kFlashFirst, kFlashLast);
    fill(kIdFirst, kIdLast);
    fill(kConfigFirst, kConfigLast);
    fill(kEepromFirst, kEepromLast);

    TempDir dir;
    HexFileState state;
    state.HexFileName = dir.Write("round-trip.hex", WriteHexImage(*image, lineEnd));
    auto readBack = ErasedImage();
    // Zeroed flash makes the comparison below fail unless loading also resets the cells that the
    // file leaves out.
    readBack->Flash.fill(0);
    RecordingMessages window;
    LoadFile(state, *readBack, window);

    ASSERT_TRUE(state.FileLoaded);
    EXPECT_EQ(window.log.front(), "-- HEX-file loaded");
    EXPECT_EQ(readBack->Flash, image->Flash);
    EXPECT_EQ(readBack->Id, image->Id);
    EXPECT_EQ(readBack->Config, image->Config);
    EXPECT_EQ(readBack->Eeprom, image->Eeprom);
    EXPECT_EQ(FilledCells(*readBack).size(), FilledCells(*image).size());
  }
}

}  // namespace
}  // namespace vantro
