// Writes the filled cells of a memory image as Intel HEX text, at the absolute addresses of the
// address map: flash, then ID, configuration and EEPROM. Erased cells are left out; records
// hold at most 16 bytes and never cross a 16-byte boundary; extended linear address records
// announce each new 64 KB page; the text ends with the end record. Lines end with CR LF.
#pragma once

#include <string>

#include "image/memory_image.h"

namespace vantro {

std::string WriteHexImage(const TPIC& image);

}  // namespace vantro
