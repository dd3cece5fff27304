// Whether an image fits the application area of a target: the bytes it holds beyond the
// area's end, in it, and below it (in the bootloader's area, which is never written).
#pragma once

#include <cstdint>
#include <optional>

#include "image/memory_image.h"

namespace vantro {

struct ImageFit {
  // The highest flash address whose byte is not 0xFF (erased flash holds 0xFF, so such a
  // byte is the only one that must be written).
  std::optional<std::uint32_t> highestData;
  bool dataBeyondEnd = false;        // a byte other than 0xFF above the area's end
  bool applicationData = false;      // a byte other than 0xFF in the area
  std::uint32_t bytesBelowArea = 0;  // bytes the file set below the area, 0xFF included
};

// Measures the image's flash field against the area [areaStart, areaEnd].
ImageFit MeasureImageFit(const TPIC& image, std::uint32_t areaStart, std::uint32_t areaEnd);

}  // namespace vantro
