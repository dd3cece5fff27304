/*
 * Scans the flash cells once, upwards, to place their data relative to an application area.
 */
#include "image/image_fit.h"

namespace vantro {

ImageFit MeasureImageFit(const TPIC& image, std::uint32_t areaStart, std::uint32_t areaEnd) {
  ImageFit fit;
  for (std::uint32_t address = 0; address < image.Flash.size(); ++address) {
    const std::uint32_t cell = image.Flash[address];
    if (address < areaStart && cell != kErasedFlashCell)
      ++fit.bytesBelowArea;
    // Only the low byte counts, so a stored 0xFF never sets the marks below.
    if ((cell & 0xFF) == 0xFF)
      continue;
    fit.highestData = address;
    // areaEnd is inclusive: data exactly there still fits.
    if (address > areaEnd)
      fit.dataBeyondEnd = true;
    else if (address >= areaStart)
      fit.applicationData = true;
  }
  return fit;
}

}  // namespace vantro
