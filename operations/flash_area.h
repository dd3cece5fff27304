// Operations on the chip that only the terminal program offers: the chip check (which of the
// four chips the device ID names), reading a range of flash back, erasing the application
// area. Like the window's operations they talk through the session's transport, report through
// its reporter and return what came of them; they print nothing themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/chip.h"
#include "operations/operations.h"
#include "operations/session.h"

namespace vantro {

struct ChipCheck {
  enum class Outcome {
    Identified,    // a complete reply naming one of the four chips
    Unrecognised,  // a complete reply with an ID that names none of them
    NoAnswer,      // no complete reply declaring the two bytes
  };
  Outcome outcome = Outcome::NoAnswer;
  Chip model = Chip::Pic18F4550;  // when identified
  std::uint8_t devid1 = 0;        // when a complete reply came
  std::uint8_t devid2 = 0;
  LinkFailure failure;  // when the exchange failed on the link
};

// Reads the two device ID bytes (ReadFlash of length 2 at 0x3FFFFE: 5 bytes out, 7 asked) and
// names the chip; the silicon revision in bits 4..0 of DEVID1 is masked off.
ChipCheck CheckChip(Session& session);

// The outcome of a transfer that goes through an area chunk by chunk.
struct AreaResult {
  bool complete = false;                       // every exchange delivered its whole reply
  std::optional<std::uint32_t> failedAddress;  // the first chunk or block that did not
  bool interrupted = false;                    // stopped on request before the end
  LinkFailure failure;                         // the first failure on the link, if any
};

// Reads flash from first to last (inclusive) in reads of 16 bytes (fewer for the last) into
// bytes, or with ReadLength::Longest in the longest reads the device answers completely (a long
// read that does not is read again in 16-byte reads). Only a whole reply declaring the bytes
// asked for counts: the read stops at the first 16-byte read that does not. Progress is
// reported in phase Read.
AreaResult ReadFlashRange(Session& session, std::uint32_t first, std::uint32_t last,
                          std::vector<std::uint8_t>& bytes, ReadLength reads = ReadLength::Short);

// Erases every 64-byte block of [kApplicationAreaStart, end]; every reply must arrive whole,
// and the erase stops at the first block whose reply does not. Progress is reported in phase
// Erase.
AreaResult EraseApplicationArea(Session& session, std::uint32_t end);

// The bytes read from `first` on as an Intel HEX file (LF line ends), for writing to disk.
std::string FlashBytesAsHex(std::uint32_t first, const std::vector<std::uint8_t>& bytes);

}  // namespace vantro
