// The firmware that the upload benchmarks load: a HEX file that fills a chip's whole flash up to
// FLASH_END with random bytes (seeded, so every run uploads the same file); by default all
// 32 KiB of the large chip's, which the small chip (up to 0x5FFF) refuses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/chip.h"
#include "image/hex_writer.h"
#include "image/memory_image.h"

namespace vantro {

inline std::filesystem::path WriteFirmwareFile(const std::string& name,
                                               std::uint32_t flashEnd = kLargestFlashEnd) {
  static TPIC image;
  EraseTPIC(image);
  std::mt19937 random(4550);
  for (std::uint32_t address = 0; address <= flashEnd; ++address) {
    image.Flash[address] = static_cast<std::uint8_t>(random());
  }
  const std::filesystem::path path = std::filesystem::temp_directory_path() / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << WriteHexImage(image);
  return path;
}

}  // namespace vantro
