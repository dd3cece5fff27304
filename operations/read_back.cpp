#include "operations/read_back.h"

#include <algorithm>
#include <array>

#include "core/chip.h"
#include "core/runtime_failure.h"
#include "transport/command_packets.h"

namespace vantro {
namespace {

using LongBytes = std::array<std::uint8_t, kLongestRead>;

// The offsets of the spot checks' 16-byte reads in a 59-byte reply, in turn: the last one reads
// the reply's last 16 bytes.
constexpr std::array<std::uint8_t, 4> kSpotOffsets{0, 16, 32, kLongestRead - kShortestRead};

const PacketBuffer& Reply(const PipeTransport& link) {
  return link.receiveBuffer();
}

// One read of `length` bytes; true when its reply arrived whole and declares those bytes.
bool ReadWhole(PipeTransport& link, std::uint32_t address, std::uint8_t length) {
  const std::int32_t code = SendReadFlash(link, address, length);
  return code == kExchangeComplete && Reply(link)[reply::kReadCount] == length;
}

// The reply echoes the address it was asked for (bytes 2 to 4, low byte first).
bool EchoesAddress(const PacketBuffer& reply, std::uint32_t address) {
  return reply[2] == (address & 0xFF) && reply[3] == ((address >> 8) & 0xFF) &&
         reply[4] == ((address >> 16) & 0xFF);
}

// One long read: its bytes, when the reply arrived whole, declares the count and echoes the
// address asked for.
std::optional<LongBytes> LongRead(PipeTransport& link, std::uint32_t address, std::uint8_t length) {
  if (!ReadWhole(link, address, length) || !EchoesAddress(Reply(link), address))
    return std::nullopt;
  LongBytes bytes{};
  std::copy_n(Reply(link).begin() + reply::kData, length, bytes.begin());
  return bytes;
}

// A 16-byte read (or shorter) of `length` bytes at `offset` of a long read brings its bytes.
bool Confirms(PipeTransport& link, std::uint32_t address, const LongBytes& bytes,
              std::uint32_t offset, std::uint8_t length) {
  return ReadWhole(link, address + offset, length) &&
         std::equal(bytes.begin() + offset, bytes.begin() + offset + length,
                    Reply(link).begin() + reply::kData);
}

// The long read's check by 16-byte reads.
bool Confirmed(PipeTransport& link, const PlannedRead& read, ReadCheck check,
               const LongBytes& bytes) {
  if (check == ReadCheck::Spot)
    return Confirms(link, read.address, bytes, read.spotOffset, kShortestRead);
  if (check == ReadCheck::Whole) {
    for (std::uint32_t offset = 0; offset < read.length; offset += kShortestRead) {
      const auto m =
          static_cast<std::uint8_t>(std::min<std::uint32_t>(kShortestRead, read.length - offset));
      if (!Confirms(link, read.address, bytes, offset, m))
        return false;
    }
  }
  return true;
}

std::uint8_t ImageByte(const TPIC& image, std::uint32_t address) {
  return static_cast<std::uint8_t>(CheckedAt(image.Flash, address) & 0xFF);
}

// The bytes of one read that are not verified, noted in the report: all of them when the reply
// did not arrive whole, else those that differ from the image.
std::int32_t Unverified(bool whole, const std::uint8_t* data, const TPIC& image,
                        std::uint32_t address, std::uint8_t length, VerifyReport& report) {
  std::int32_t differences = 0;
  for (std::uint32_t j = 0; j < length; ++j) {
    if (!whole || data[j] != ImageByte(image, address + j)) {
      ++differences;
      if (report.firstDifferences.size() < VerifyReport::kAddressesKept)
        report.firstDifferences.push_back(address + j);
    }
  }
  return differences;
}

bool MatchesImage(const LongBytes& bytes, const TPIC& image, std::uint32_t address,
                  std::uint8_t length) {
  for (std::uint32_t j = 0; j < length; ++j) {
    if (bytes[j] != ImageByte(image, address + j))
      return false;
  }
  return true;
}

// The probe: one 59-byte read at the start of the application area, confirmed whole by 16-byte
// reads (a device that fills a long reply with other bytes would otherwise pass for one that
// answers it).
bool LongReadsAnswered(PipeTransport& link) {
  const PlannedRead probe{kApplicationAreaStart, kLongestRead, ReadCheck::Whole, 0};
  const std::optional<LongBytes> bytes = LongRead(link, probe.address, probe.length);
  return bytes && Confirmed(link, probe, ReadCheck::Whole, *bytes);
}

// What goes wrong in a pass over the ranges.
enum class Pass { Done, Stopped, LongReadsDropped };

Pass ComparePass(PipeTransport& link, const TPIC& image, std::span<const FlashSpan> ranges,
                 std::uint8_t length, VerifyReport& report, const ReadStep& step) {
  for (const FlashSpan& range : ranges) {
    for (const PlannedRead& read : PlanReads(range.first, range.last, length)) {
      if (step && !step(read.address))
        return Pass::Stopped;
      if (read.length <= kShortestRead) {
        const bool whole = ReadWhole(link, read.address, read.length);
        const std::int32_t differences = Unverified(whole, Reply(link).data() + reply::kData, image,
                                                    read.address, read.length, report);
        report.errorCount = CheckedAdd(report.errorCount, differences);
        continue;
      }
      const std::optional<LongBytes> bytes = LongRead(link, read.address, read.length);
      if (!bytes)
        return Pass::LongReadsDropped;
      // Differences are counted only once 16-byte reads have brought the same bytes.
      const bool matches = MatchesImage(*bytes, image, read.address, read.length);
      if (!Confirmed(link, read, matches ? read.check : ReadCheck::Whole, *bytes))
        return Pass::LongReadsDropped;
      if (!matches) {
        const std::int32_t differences =
            Unverified(true, bytes->data(), image, read.address, read.length, report);
        report.errorCount = CheckedAdd(report.errorCount, differences);
      }
    }
  }
  return Pass::Done;
}

Pass ReadPass(PipeTransport& link, std::uint32_t first, std::uint32_t last, std::uint8_t length,
              std::vector<std::uint8_t>& bytes, RangeRead& result, const ReadStep& step) {
  for (const PlannedRead& read : PlanReads(first, last, length)) {
    if (step && !step(read.address))
      return Pass::Stopped;
    if (read.length <= kShortestRead) {
      if (!ReadWhole(link, read.address, read.length)) {
        result.failedAddress = read.address;
        return Pass::Done;
      }
      const auto data = Reply(link).begin() + reply::kData;
      bytes.insert(bytes.end(), data, data + read.length);
      continue;
    }
    const std::optional<LongBytes> longBytes = LongRead(link, read.address, read.length);
    if (!longBytes || !Confirmed(link, read, read.check, *longBytes))
      return Pass::LongReadsDropped;
    bytes.insert(bytes.end(), longBytes->begin(), longBytes->begin() + read.length);
  }
  return Pass::Done;
}

}  // namespace

std::uint8_t SessionReadLength(PipeTransport& link, ReadLength wanted,
                               std::optional<std::uint8_t>& decided) {
  if (wanted == ReadLength::Short)
    return kShortestRead;
  if (!decided)
    decided = LongReadsAnswered(link) ? kLongestRead : kShortestRead;
  return *decided;
}

std::vector<PlannedRead> PlanReads(std::uint32_t first, std::uint32_t last, std::uint8_t length) {
  std::vector<PlannedRead> reads;
  if (last < first)
    return reads;
  if (std::uint64_t{last} - first + 1 < kLongReadRangeMinimum)
    length = std::min(length, kShortestRead);
  std::size_t longReads = 0;
  for (std::uint64_t address = first; address <= last;) {
    const auto n = static_cast<std::uint8_t>(
        std::min<std::uint64_t>(length, std::uint64_t{last} + 1 - address));
    PlannedRead read{static_cast<std::uint32_t>(address), n, ReadCheck::None, 0};
    if (n > kShortestRead) {
      if (longReads == 0) {
        read.check = ReadCheck::Whole;
      } else if (longReads % kSpotCheckEvery == 0) {
        read.check = ReadCheck::Spot;
        const std::uint8_t offset =
            kSpotOffsets[(longReads / kSpotCheckEvery) % kSpotOffsets.size()];
        read.spotOffset = std::min<std::uint8_t>(offset, n - kShortestRead);
      }
      ++longReads;
    }
    reads.push_back(read);
    address += n;
  }
  // The last long read: whole.
  for (auto it = reads.rbegin(); it != reads.rend(); ++it) {
    if (it->length > kShortestRead) {
      it->check = ReadCheck::Whole;
      it->spotOffset = 0;
      break;
    }
  }
  return reads;
}

bool CompareFlashRanges(PipeTransport& link, const TPIC& image, std::span<const FlashSpan> ranges,
                        ReadLength wanted, std::optional<std::uint8_t>& decided,
                        VerifyReport& report, const ReadStep& step) {
  const VerifyReport before = report;
  Pass pass =
      ComparePass(link, image, ranges, SessionReadLength(link, wanted, decided), report, step);
  if (pass == Pass::LongReadsDropped) {
    // What the long reads said is forgotten: 16-byte reads decide, from the first range on.
    decided = kShortestRead;
    report = before;
    pass = ComparePass(link, image, ranges, kShortestRead, report, step);
  }
  return pass != Pass::Stopped;
}

RangeRead ReadFlashBytes(PipeTransport& link, std::uint32_t first, std::uint32_t last,
                         ReadLength wanted, std::optional<std::uint8_t>& decided,
                         std::vector<std::uint8_t>& bytes, const ReadStep& step) {
  const std::size_t before = bytes.size();
  RangeRead result;
  Pass pass =
      ReadPass(link, first, last, SessionReadLength(link, wanted, decided), bytes, result, step);
  if (pass == Pass::LongReadsDropped) {
    decided = kShortestRead;
    bytes.resize(before);
    pass = ReadPass(link, first, last, kShortestRead, bytes, result, step);
  }
  result.interrupted = pass == Pass::Stopped;
  return result;
}

// A read that brings what it should is one exchange, whatever its length, and its check: one
// 16-byte read for a spot check, all its bytes in 16-byte reads for a whole one.
std::vector<ReadExchanges> PlannedReadExchanges(std::uint32_t first, std::uint32_t last,
                                                std::uint8_t length) {
  std::vector<ReadExchanges> reads;
  for (const PlannedRead& read : PlanReads(first, last, length)) {
    std::uint32_t exchanges = 1;
    if (read.check == ReadCheck::Spot)
      exchanges += 1;
    else if (read.check == ReadCheck::Whole)
      exchanges += (read.length + kShortestRead - 1) / kShortestRead;
    reads.push_back({read.address, exchanges});
  }
  return reads;
}

}  // namespace vantro
