/*
 * Loads a firmware file's bytes into an in-memory chip image and derives the facts about it from
 * that image, with no device involved. DescribeFirmware picks the binary or the HEX loader; a
 * refused load returns early with only the refusal filled in. A loaded image goes through
 * MeasureFlash for flash and block facts, SetCells for the other memories, and then one fit check
 * per target.
 */
#include "operations/file_contents.h"

#include <memory>

#include "core/chip.h"
#include "core/hex_digits.h"
#include "core/log.h"
#include "core/runtime_failure.h"
#include "image/binary_image.h"
#include "image/hex_fault.h"
#include "image/hex_reader.h"
#include "image/image_fit.h"
#include "image/memory_image.h"

namespace vantro {
namespace {

template <typename Cells>
std::size_t SetCells(const Cells& cells, typename Cells::value_type erased) {
  std::size_t set = 0;
  for (const auto cell : cells)
    set += cell != erased ? 1 : 0;
  return set;
}

void MeasureFlash(const TPIC& image, FileContents& contents) {
  for (std::uint32_t address = 0; address < image.Flash.size(); ++address) {
    // The marker for an untouched cell is distinct from a 0xFF that the file sets, so such a byte
    // counts as set here.
    if (image.Flash[address] == kErasedFlashCell)
      continue;
    ++contents.flashBytes;
    if (!contents.flashSet)
      contents.flashSet = FlashSpan{address, address};
    // Addresses rise, so the first hit fixes the lowest address and the last hit leaves the
    // highest.
    contents.flashSet->last = address;
    if (address < kApplicationAreaStart)
      ++contents.bytesBelowArea;
  }
  for (std::size_t block = 0; block < kFlashBlocks; ++block) {
    if (!image.usedBlocks[block])
      continue;
    const auto first = static_cast<std::uint32_t>(block * kFlashBlockSize);
    ++contents.usedBlocks;
    // Runs are inclusive, so a block joins the last run when it starts one past its end. Blocks
    // 64, 65 and 67 give 4096..4223 and 4288..4351.
    if (!contents.usedBlockRuns.empty() && contents.usedBlockRuns.back().last + 1 == first)
      contents.usedBlockRuns.back().last = first + kFlashBlockSize - 1;
    else
      contents.usedBlockRuns.push_back(FlashSpan{first, first + kFlashBlockSize - 1});
  }
}

}  // namespace

FileContents DescribeFirmware(const std::string& path, std::span<const std::uint8_t> bytes,
                              bool binary, std::uint32_t address) {
  FileContents contents;
  // Half a megabyte: not on the stack.
  const auto image = std::make_unique<TPIC>();
  if (binary) {
    const BinaryLoad load =
        LoadBinaryBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), address, *image);
    if (load.error) {
      contents.refusal = path + ": " + *load.error;
      return contents;
    }
  } else {
    HexFileState state;
    state.HexFileName = path;
    // No limit while loading: the target is open, and each one is judged on the finished image
    // below.
    state.fitLimit = std::nullopt;
    NullMessages messages;
    try {
      LoadHexText(bytes, state, *image, messages);
    } catch (const RuntimeFailure& failure) {
      const HexFault* fault = FaultOf(failure);
      contents.refusal = fault ? DescribeHexFault(path, *fault)
                               : path + " is no valid Intel HEX file: " + failure.what();
      return contents;
    }
    // The reader can also refuse without throwing, so a normal return alone does not mean the
    // image is loaded.
    if (!state.FileLoaded) {
      contents.refusal = state.fault ? DescribeHexFault(path, *state.fault)
                                     : path + " was refused by the HEX reader";
      return contents;
    }
  }
  MeasureFlash(*image, contents);
  contents.eepromBytes = SetCells(image->Eeprom, kErasedCell);
  contents.configBytes = SetCells(image->Config, kErasedCell);
  contents.idBytes = SetCells(image->Id, kErasedCell);
  for (const int target : {kTargetPic18F4550, kTargetPic18F4455}) {
    const std::uint32_t end = TargetFlashEnd(target);
    const ImageFit fit = MeasureImageFit(*image, kApplicationAreaStart, end);
    contents.highestData = fit.highestData;
    TargetFitFacts facts{target, end};
    facts.fits = !fit.dataBeyondEnd && fit.applicationData;
    // Data beyond the end is named first, even when the application area is empty too.
    if (fit.dataBeyondEnd)
      facts.reason = "data up to " + HexAddress(*fit.highestData) + ", beyond " + HexAddress(end);
    else if (!fit.applicationData)
      facts.reason = "no data for the application area from " + HexAddress(kApplicationAreaStart);
    contents.fits.push_back(facts);
  }
  return contents;
}

}  // namespace vantro
