// What a transfer's exchanges cost the device, in frames of the full-speed bus (1 ms each):
// the measure of progress that the time left of a transfer is told from (TransferWork in
// reporter.h). An exchange is an OUT transfer and then an IN transfer, each ending with its
// frame: two frames. An erase or a write cycle (about 2 ms of the chip's own) starts as the
// packet arrives early in its frame, and the reply is ready in the third frame: one more. The
// chip writes its flash 32 bytes at a time from its holding registers, so every second
// WriteFlash of 16 bytes, the one that fills a write block, starts a write cycle. The figures
// are the bus's and the chip's; how fast a host and a device really are, the time measured
// so far tells.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "operations/read_back.h"
#include "operations/reporter.h"

namespace vantro {

inline constexpr std::uint64_t kExchangeFrames = 2;
inline constexpr std::uint64_t kFlashWorkFrames = 1;
inline constexpr std::uint32_t kWriteBlockSize = 32;

// What an upload does with a 64-byte block.
enum class BlockWork {
  Skipped,           // left as it is (only the used blocks are flashed)
  Erased,            // erased, its writes left out (the image holds only 0xFF there)
  ErasedAndWritten,  // erased and written in four WriteFlash
};

// The frames of the block's exchanges.
std::uint64_t BlockFrames(BlockWork work);

// The frames of an erase of one block, of the read length's probe.
inline constexpr std::uint64_t kEraseFrames = kExchangeFrames + kFlashWorkFrames;
inline constexpr std::uint64_t kProbeFrames = kProbeExchanges * kExchangeFrames;

// The work of reading flash over ranges in reads of one length, from the work done before it
// on: at each read's start, and in all. The read-back code says what each read costs (its
// checks by 16-byte reads included).
class ReadWork {
 public:
  ReadWork(std::vector<FlashSpan> ranges, std::uint8_t length, std::uint64_t start);
  // The reads that a session makes for `wanted`: the probe of the read length where the
  // session has not yet decided it (`decided`), then reads of the session's length (59 bytes
  // until a probe says otherwise).
  static ReadWork OfSession(std::vector<FlashSpan> ranges, ReadLength wanted,
                            const std::optional<std::uint8_t>& decided, std::uint64_t start);

  std::uint64_t total() const { return total_; }
  // The read from `address` in reads of `length` starts: the work done then. When the length
  // is not the planned one (a probe that decided 16 bytes, long reads dropped after a check
  // that failed, which reads again from the first range), what is left is planned anew from
  // the address on, after the work of the reads made so far.
  TransferWork Step(std::uint32_t address, std::uint8_t length);

 private:
  void Plan(std::uint32_t from, std::uint64_t start);
  std::size_t IndexOf(std::uint32_t address) const;

  std::vector<FlashSpan> ranges_;
  std::uint8_t length_;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> reads_;  // address, work at its start
  std::uint64_t total_ = 0;
  std::optional<std::size_t> current_;  // the read under way
};

}  // namespace vantro
