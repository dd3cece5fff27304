// What a firmware file holds, told without a device: whether it fits each flash size, the
// flash it fills, the 64-byte blocks it sets a byte in, its EEPROM, configuration and ID data.
// The file is read by the same readers that an upload uses, so what is told is what an upload
// would load.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantro {

struct FlashSpan {
  std::uint32_t first;
  std::uint32_t last;  // inclusive
};

struct TargetFitFacts {
  int target;             // the target selection's item
  std::uint32_t areaEnd;  // the application area's last address
  bool fits = false;      // an upload to it would go ahead
  std::string reason;     // why not, when it does not
};

struct FileContents {
  // Why the file did not load ("firmware.hex:7:12: 'G' is not a hexadecimal digit"); the rest
  // is empty then.
  std::optional<std::string> refusal;
  // The lowest and highest flash address that the file sets (0xFF included), and the highest
  // that holds a byte other than 0xFF (what must be written).
  std::optional<FlashSpan> flashSet;
  std::optional<std::uint32_t> highestData;
  std::size_t flashBytes = 0;        // flash bytes the file sets
  std::uint32_t bytesBelowArea = 0;  // of them below the application area (never written)
  // The 64-byte blocks that the file sets a byte in (what upload --only-used writes), as runs
  // of neighbouring blocks.
  std::size_t usedBlocks = 0;
  std::vector<FlashSpan> usedBlockRuns;
  std::size_t eepromBytes = 0;
  std::size_t configBytes = 0;
  std::size_t idBytes = 0;
  std::vector<TargetFitFacts> fits;  // the large flash size first
};

// The contents of the file's bytes, read as Intel HEX or, with binary, as a raw binary whose
// byte 0 goes to the address; path names the file in a refusal.
FileContents DescribeFirmware(const std::string& path, std::span<const std::uint8_t> bytes,
                              bool binary, std::uint32_t address);

}  // namespace vantro
