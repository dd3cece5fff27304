// Raw binary files: flash bytes with no addresses of their own, as objcopy -O binary, esptool
// and picotool write them. A file is placed at an address (byte 0 there, byte n at address + n);
// a range of flash is written back as its bytes, an erased cell as 0xFF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/memory_image.h"

namespace vantro {

// Where a binary's byte 0 goes unless the user says otherwise: the start of the application
// area, above the bootloader.
inline constexpr std::uint32_t kDefaultBinaryAddress = 0x0800;

struct BinaryLoad {
  std::uint32_t size = 0;            // bytes read
  std::optional<std::string> error;  // why nothing was loaded: "cannot read ...", "too long ..."
};

// Erases the image and puts the file's bytes into its flash from the address on. A file that
// cannot be read, or whose bytes would reach beyond the image's flash (0x1FFFF), leaves the
// image erased and says why; an empty file loads nothing.
BinaryLoad LoadBinaryFile(const std::string& path, std::uint32_t address, TPIC& image);

// The same for bytes held in memory.
BinaryLoad LoadBinaryBytes(const std::vector<std::uint8_t>& bytes, std::uint32_t address,
                           TPIC& image);

// The flash bytes first..last (inclusive) of the image, each cell's low 8 bits.
std::vector<std::uint8_t> BinaryOfRange(const TPIC& image, std::uint32_t first, std::uint32_t last);

}  // namespace vantro
