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
      return kEraseFrames + kWrites * kExchangeFrames + kWriteCycles * kFlashWorkFrames;
  }
  return 0;
}

ReadWork::ReadWork(Ranges ranges, std::uint8_t length, std::uint64_t start)
    : ranges_(std::move(ranges)), length_(length) {
  Plan(0, start);
}

ReadWork ReadWork::OfSession(Ranges ranges, ReadLength wanted,
                             const std::optional<std::uint8_t>& decided, std::uint64_t start) {
  if (wanted == ReadLength::Short)
    return ReadWork(std::move(ranges), kShortestRead, start);
  if (!decided)
    return ReadWork(std::move(ranges), kLongestRead, start + kProbeFrames);
  return ReadWork(std::move(ranges), *decided, start);
}

void ReadWork::Plan(std::uint32_t from, std::uint64_t start) {
  reads_.clear();
  total_ = start;
  for (const auto& [first, last] : ranges_) {
    if (last < from)
      continue;
    for (const ReadExchanges& read : PlannedReadExchanges(std::max(first, from), last, length_)) {
      reads_.emplace_back(read.address, total_);
      total_ += std::uint64_t{read.exchanges} * kExchangeFrames;
    }
  }
}

std::uint64_t ReadWork::At(std::uint32_t address) const {
  // The last read that starts at or before the address.
  const auto after =
      std::upper_bound(reads_.begin(), reads_.end(), address,
                       [](std::uint32_t a, const std::pair<std::uint32_t, std::uint64_t>& read) {
                         return a < read.first;
                       });
  if (after == reads_.begin())
    return reads_.empty() ? total_ : reads_.front().second;
  return std::prev(after)->second;
}

void ReadWork::Restart(std::uint32_t address, std::uint8_t length, std::uint64_t done) {
  length_ = length;
  Plan(address, done);
}

}  // namespace vantro
