// Reading flash back in reads longer than 16 bytes. The bootloader honours the length byte of
// ReadFlash (the chip check reads 2 bytes), and one reply fills at most a 64-byte endpoint: 5
// header bytes and 59 data bytes. Each exchange costs the same two frames whatever its length,
// so 59-byte reads take a little over a quarter of the time of 16-byte ones.
//
// A long reply is never trusted alone: 16-byte reads (the window's reads) are the reference,
// and a long read counts only where they confirm it.
//   - Every long reply must arrive whole, declare the count asked for and echo the address
//     asked for.
//   - The first and the last long read of every range are confirmed whole: each of their bytes
//     is read again in 16-byte reads. So is every long read of a verification whose bytes differ
//     from the image (the 16-byte reads then also count the differences).
//   - Every fourth long read between them is confirmed by one 16-byte read at an offset that
//     turns through 0, 16, 32 and the reply's last 16 bytes, so that every position of a reply
//     is tried on every 16th long read, and the chunks tried fall on every offset from a 64-byte
//     block boundary.
// A long read that fails any of these drops the session to 16-byte reads for good, and the
// operation reads again in 16-byte reads everything it had read in long reads: the result is
// then that of 16-byte reads alone. Faults that these checks catch: long replies wrong from an
// address on (the last long read sees them), wrong at positions beyond a byte of the reply (the
// first long read sees them), wrong beyond a 64-byte block boundary, aliased to other addresses,
// stale (the bytes of an earlier reply), or looking erased where the chip holds data, wherever
// the wrong bytes cover a checked chunk. A fault at a few scattered bytes that no check falls on
// goes unseen: reads of 16 bytes only are the way to trust nothing but 16-byte reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "image/memory_image.h"
#include "operations/operations.h"
#include "transport/pipe_transport.h"

namespace vantro {

inline constexpr std::uint8_t kShortestRead = 16;  // the window's reads
inline constexpr std::uint8_t kLongestRead = 59;
// Ranges shorter than this are read in 16-byte reads: their long reads and checks would cost
// as many exchanges.
inline constexpr std::uint32_t kLongReadRangeMinimum = 256;
// One long read in this many is checked by a 16-byte read (besides the first and the last).
inline constexpr std::uint32_t kSpotCheckEvery = 4;

// The length of the reads of a session: kShortestRead for Short; for Longest, decided by one
// probe the first time it is asked for and kept in `decided` (the session's): a 59-byte read at
// the start of the application area whose reply arrives whole, declares 59 bytes, echoes the
// address and brings what 16-byte reads of the same bytes bring. A check that fails later sets
// `decided` to kShortestRead.
std::uint8_t SessionReadLength(PipeTransport& link, ReadLength wanted,
                               std::optional<std::uint8_t>& decided);

// How a read of a range is confirmed by 16-byte reads.
enum class ReadCheck {
  None,   // a 16-byte read, or a long read that the spot checks of others cover
  Spot,   // one 16-byte read of it at spotOffset
  Whole,  // all its bytes in 16-byte reads
};

struct PlannedRead {
  std::uint32_t address = 0;
  std::uint8_t length = 0;
  ReadCheck check = ReadCheck::None;
  std::uint8_t spotOffset = 0;  // Spot: the first byte of the reply that the 16-byte read reads
};

// The reads of flash [first, last] in reads of `length` bytes (fewer for the last), with the
// check of each long read.
std::vector<PlannedRead> PlanReads(std::uint32_t first, std::uint32_t last, std::uint8_t length);

// Called before each read of a read-back with the address it starts at; false stops it. When
// long reads are dropped, the addresses start again at the first range.
using ReadStep = std::function<bool(std::uint32_t address)>;

struct FlashSpan {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

// Compares flash over the ranges with the image, in reads of the session's length. Bytes not
// verified (differing, or in a 16-byte read whose reply did not arrive whole and declare its
// bytes) are counted into the report as a 16-byte read-back counts them. False when stopped.
bool CompareFlashRanges(PipeTransport& link, const TPIC& image, std::span<const FlashSpan> ranges,
                        ReadLength wanted, std::optional<std::uint8_t>& decided,
                        VerifyReport& report, const ReadStep& step);

struct RangeRead {
  std::optional<std::uint32_t> failedAddress;  // the first 16-byte read that did not arrive whole
  bool interrupted = false;
};

// Appends flash [first, last] to bytes in reads of the session's length; the read stops at the
// first 16-byte read that does not arrive whole.
RangeRead ReadFlashBytes(PipeTransport& link, std::uint32_t first, std::uint32_t last,
                         ReadLength wanted, std::optional<std::uint8_t>& decided,
                         std::vector<std::uint8_t>& bytes, const ReadStep& step);

// What a read-back costs, for the time left of the transfer that makes it: the exchanges of the
// probe that decides a session's read length, and those of each read of flash [first, last] in
// reads of `length` bytes (its checks included) when every reply is what it should be.
inline constexpr std::uint32_t kProbeExchanges =
    1 + (kLongestRead + kShortestRead - 1) / kShortestRead;
struct ReadExchanges {
  std::uint32_t address = 0;    // where the read starts, as the ReadStep is told
  std::uint32_t exchanges = 0;  // the read's own exchange and those that check it
};
std::vector<ReadExchanges> PlannedReadExchanges(std::uint32_t first, std::uint32_t last,
                                                std::uint8_t length);

}  // namespace vantro
