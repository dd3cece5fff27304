// Reading flash back in reads longer than 16 bytes. The bootloader honours the length byte of
// ReadFlash (the chip check reads 2 bytes), and one reply fills at most a 64-byte endpoint: 5
// header bytes and 59 data bytes. Each exchange costs the same two frames whatever its length,
// so 59-byte reads take a little over a quarter of the time of 16-byte ones. A device that
// mishandles long reads must cost time only: a long read that does not arrive whole, declares
// another count or differs from the image is read again in 16-byte reads, and those decide.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "image/memory_image.h"
#include "operations/operations.h"
#include "transport/pipe_transport.h"

namespace vantro {

inline constexpr std::uint8_t kShortestRead = 16;  // the window's reads
inline constexpr std::uint8_t kLongestRead = 59;

// The length of the reads of a session: kShortestRead for Short; for Longest, decided by one
// probe the first time it is asked for and kept in `decided` (the session's): a 59-byte read at
// the start of the application area whose reply arrives whole, declares 59 bytes and brings
// what 16-byte reads of the same bytes bring.
std::uint8_t SessionReadLength(PipeTransport& link, ReadLength wanted,
                               std::optional<std::uint8_t>& decided);

// Called before each read of a read-back with the address it starts at; false stops it.
using ReadStep = std::function<bool(std::uint32_t address)>;

// Compares flash [first, last] with the image in reads of `length` bytes (fewer for the last).
// Bytes not verified (differing, or in a 16-byte read whose reply did not arrive whole and
// declare its bytes) are counted into the report as a 16-byte read-back counts them. A long read
// that does not verify whole is read again in 16-byte reads; when those show that the long read
// was wrong (not whole, another count, other bytes), `length` drops to 16 for the rest. False
// when stopped.
bool CompareFlashRange(PipeTransport& link, const TPIC& image, std::uint32_t first,
                       std::uint32_t last, std::uint8_t& length, VerifyReport& report,
                       const ReadStep& step);

struct RangeRead {
  std::optional<std::uint32_t> failedAddress;  // the first 16-byte read that did not arrive whole
  bool interrupted = false;
};

// Appends flash [first, last] to bytes in reads of `length` bytes. A long read whose reply does
// not arrive whole or declares another count is read again in 16-byte reads, and `length` drops
// to 16 for the rest; the read stops at the first 16-byte read that fails.
RangeRead ReadFlashBytes(PipeTransport& link, std::uint32_t first, std::uint32_t last,
                         std::uint8_t& length, std::vector<std::uint8_t>& bytes,
                         const ReadStep& step);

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
