/*
 * Prices the flash work of a transfer in frames and tracks how much of it is done. BlockFrames
 * gives the cost of one block; ReadWork lays reads out over its ranges as running totals, which
 * Step looks up as the reads proceed. Step should be called in the order the reads are made,
 * because current_ from the previous call tells which read had ended when the length changes.
 */
#include "operations/transfer_work.h"

#include <algorithm>

#include "core/chip.h"

namespace vantro {

std::uint64_t BlockFrames(BlockWork work) {
  constexpr std::uint64_t kWrites = kEraseBlockSize / kWriteChunkSize;
  constexpr std::uint64_t kWriteCycles = kEraseBlockSize / kWriteBlockSize;
  switch (work) {
    case BlockWork::Skipped:
      return 0;
    case BlockWork::Erased:
      return kEraseFrames;
    case BlockWork::ErasedAndWritten:
      // With four writes and two write cycles a block this is 3 + 4 * 2 + 2 * 1 = 13 frames.
      return kEraseFrames + kWrites * kExchangeFrames + kWriteCycles * kFlashWorkFrames;
  }
  return 0;
}

ReadWork::ReadWork(std::vector<FlashSpan> ranges, std::uint8_t length, std::uint64_t start)
    : ranges_(std::move(ranges)), length_(length) {
  Plan(0, start);
}

ReadWork ReadWork::OfSession(std::vector<FlashSpan> ranges, ReadLength wanted,
                            const std::optional<std::uint8_t>& decided, std::uint64_t start) {
  if (wanted == ReadLength::Short)
    return ReadWork(std::move(ranges), kShortestRead, start);
  if (!decided)
    return ReadWork(std::move(ranges), kLongestRead, start + kProbeFrames);
  return ReadWork(std::move(ranges), *decided, start);
}

void ReadWork::Plan(std::uint32_t from, std::uint64_t start) {
  reads_.clear();
  current_.reset();
  total_ = start;
  for (const FlashSpan& range : ranges_) {
    if (range.last < from)
      continue;
    // A range that straddles `from` is cut to start there. Each entry holds the sum before its own
    // cost is added.
    for (const ReadExchanges& read :
         PlannedReadExchanges(std::max(range.first, from), range.last, length_)) {
      reads_.emplace_back(read.address, total_);
      total_ += std::uint64_t{read.exchanges} * kExchangeFrames;
    }
  }
}

// The last read that starts at or before the address.
std::size_t ReadWork::IndexOf(std::uint32_t address) const {
  // The binary search needs reads_ in ascending address order. An address before the first read
  // gives index 0.
  const auto after = std::upper_bound(
      reads_.begin(), reads_.end(), address,
      [](std::uint32_t a, const std::pair<std::uint32_t, std::uint64_t>& read) {
        return a < read.first;
      });
  return after == reads_.begin() ? 0 : static_cast<std::size_t>(after - reads_.begin() - 1);
}

TransferWork ReadWork::Step(std::uint32_t address, std::uint8_t length) {
  if (length != length_) {
    // The read under way when the length changed was made, with whatever checked it.
    std::uint64_t done = reads_.empty() ? total_ : reads_.front().second;
    if (current_)
      done = *current_ + 1 < reads_.size() ? reads_[*current_ + 1].second : total_;
    length_ = length;
    // done is settled before this call, because Plan clears reads_ and current_ and overwrites
    // total_.
    Plan(address, done);
  }
  if (reads_.empty())
    return {total_, total_, total_};
  current_ = IndexOf(address);
  const std::uint64_t done = reads_[*current_].second;
  return {done, total_, total_};
}

}  // namespace vantro
