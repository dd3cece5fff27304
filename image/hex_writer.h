// Writes the filled cells of a memory image as Intel HEX text, at the absolute addresses of the
// address map: flash, then ID, configuration and EEPROM. Erased cells are left out; records
// hold at most 16 bytes and never cross a 16-byte boundary; extended linear address records
// announce each new 64 KB page; the text ends with the end record. Lines end with the given
// line end: CR LF, as the reader's own rules have it, unless the caller asks for another (the
// terminal program writes LF, as HEX files made on Linux have it).
#pragma once

#include <string>
#include <string_view>

#include "image/memory_image.h"

namespace vantro {

std::string WriteHexImage(const TPIC& image, std::string_view lineEnd = "\r\n");

}  // namespace vantro
