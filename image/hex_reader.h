// The Intel HEX reader: loads the chosen file into the memory image in one pass and reports in
// the operation log how much flash and EEPROM the firmware needs and whether it fits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/chip.h"
#include "core/log.h"
#include "image/hex_fault.h"
#include "image/memory_image.h"

namespace vantro {

// The end of the larger chip's flash: the fit line's limit unless a caller sets the target's.
inline constexpr std::uint32_t FlashLimit = TargetFlashEnd(kTargetPic18F4550);
inline constexpr std::int32_t EepromLimit = 255;  // highest EEPROM cell index that fits

// The reader's program-wide state.
struct HexFileState {
  std::string HexFileName;  // full path of the chosen file; empty until one was chosen
  bool FileLoaded = false;  // the last LoadFile could open its file and no checksum failed
  std::int32_t HighestFlashAddress = 0;
  std::int32_t HighestEepromAddress = -1;
  bool ConfigDataFound = false;
  // The fit line "## code don't fits into FLASH" is written when the image holds a byte other
  // than 0xFF above this address (the end of the target's application area). None: the load
  // writes no fit line, because its caller checks the fit once it knows the target.
  std::optional<std::uint32_t> fitLimit = FlashLimit;
  // Why the last load stopped before its end (a file that did not open, a checksum error, a
  // runtime failure of the parse), for a report that points into the file; empty after a load
  // read to its end.
  std::optional<HexFault> fault;
};

// Checks that the file opens (reporting when it does not), erases the image and parses the
// file into it. Runtime failures of the parse (RangeCheckFailure, IntegerOverflowFailure,
// InputOutputFailure) propagate to the caller as HexParseFailure, which also carries where in
// the file and why (hex_fault.h); the file is closed on every way out. A record of any type
// with a wrong checksum ends the load with FileLoaded false, status panel 1 showing
// kFileLoadErrorText and the log line naming the record's line.
void LoadFile(HexFileState& state, TPIC& image, MessagePort& window);

// The parser: reads the records of HexFileName into the (erased) image and writes the summary.
// A file it cannot open is an InputOutputFailure; a checksum error clears FileLoaded.
void OpenHexfile16(HexFileState& state, TPIC& image, MessagePort& window);

// LoadFile over HEX text held in memory instead of the file named by HexFileName: erases the
// image, parses the text with the same reader and reports as LoadFile does. For tools and the
// fuzzer; HexFileName is neither read nor written.
void LoadHexText(std::span<const std::uint8_t> text, HexFileState& state, TPIC& image,
                 MessagePort& window);

// The fit line, after the "## " of an error line: the image holds data beyond the area's end.
inline constexpr const char* kCodeDoesNotFitLine = "code don't fits into FLASH";
// The text of status panel 1 after a load that failed.
inline constexpr const char* kFileLoadErrorText = "!! file load ERROR !!";
// What HexDigitValue gives for a character that is no hex digit.
inline constexpr std::int32_t kNotAHexDigit = 48;

// 0..15 for a hex digit, 48 for any other character.
std::int32_t HexDigitValue(std::uint8_t c);

// The file-name part of a path (without its directory).
std::string FileNamePart(const std::string& path);

}  // namespace vantro
