#include "operations/read_back.h"

#include <algorithm>
#include <array>

#include "core/chip.h"
#include "core/runtime_failure.h"
#include "transport/command_packets.h"

namespace vantro {
namespace {

const PacketBuffer& Reply(const PipeTransport& link) {
  return link.receiveBuffer();
}

// One read of `length` bytes; true when its reply arrived whole and declares those bytes.
bool ReadWhole(PipeTransport& link, std::uint32_t address, std::uint8_t length) {
  const std::int32_t code = SendReadFlash(link, address, length);
  return code == kExchangeComplete && Reply(link)[reply::kReadCount] == length;
}

std::uint8_t ImageByte(const TPIC& image, std::uint32_t address) {
  return static_cast<std::uint8_t>(CheckedAt(image.Flash, address) & 0xFF);
}

// The bytes of one read that are not verified, noted in the report: all of them when the reply
// did not arrive whole, else those that differ from the image.
std::int32_t Unverified(bool whole, const PacketBuffer& reply, const TPIC& image,
                        std::uint32_t address, std::uint8_t length, VerifyReport& report) {
  std::int32_t differences = 0;
  for (std::uint32_t j = 0; j < length; ++j) {
    if (!whole || reply[reply::kData + j] != ImageByte(image, address + j)) {
      ++differences;
      if (report.firstDifferences.size() < VerifyReport::kAddressesKept)
        report.firstDifferences.push_back(address + j);
    }
  }
  return differences;
}

bool MatchesImage(const PacketBuffer& reply, const TPIC& image, std::uint32_t address,
                  std::uint8_t length) {
  for (std::uint32_t j = 0; j < length; ++j) {
    if (reply[reply::kData + j] != ImageByte(image, address + j))
      return false;
  }
  return true;
}

std::uint8_t LengthAt(std::uint64_t address, std::uint32_t last, std::uint8_t length) {
  return static_cast<std::uint8_t>(
      std::min<std::uint64_t>(length, std::uint64_t{last} + 1 - address));
}

// The probe: one 59-byte read at the start of the application area must arrive whole, declare
// 59 bytes, and bring what 16-byte reads of the same bytes bring (a device that fills a long
// reply with other bytes would otherwise pass for one that answers it).
bool LongReadsAnswered(PipeTransport& link) {
  if (!ReadWhole(link, kApplicationAreaStart, kLongestRead))
    return false;
  std::array<std::uint8_t, kLongestRead> longBytes{};
  std::copy_n(Reply(link).begin() + reply::kData, kLongestRead, longBytes.begin());
  for (std::uint32_t offset = 0; offset < kLongestRead; offset += kShortestRead) {
    const auto m =
        static_cast<std::uint8_t>(std::min<std::uint32_t>(kShortestRead, kLongestRead - offset));
    if (!ReadWhole(link, kApplicationAreaStart + offset, m) ||
        !std::equal(longBytes.begin() + offset, longBytes.begin() + offset + m,
                    Reply(link).begin() + reply::kData)) {
      return false;
    }
  }
  return true;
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

bool CompareFlashRange(PipeTransport& link, const TPIC& image, std::uint32_t first,
                       std::uint32_t last, std::uint8_t& length, VerifyReport& report,
                       const ReadStep& step) {
  std::uint64_t address = first;
  while (address <= last) {
    const auto at = static_cast<std::uint32_t>(address);
    if (step && !step(at))
      return false;
    const std::uint8_t n = LengthAt(address, last, length);
    address += n;
    const bool whole = ReadWhole(link, at, n);
    if (n <= kShortestRead) {
      const std::int32_t differences = Unverified(whole, Reply(link), image, at, n, report);
      report.errorCount = CheckedAdd(report.errorCount, differences);
      continue;
    }
    if (whole && MatchesImage(Reply(link), image, at, n))
      continue;
    // The 16-byte reads decide. They also tell whether the long read brought what they bring:
    // if not, this device's long reads are not to be trusted for the rest.
    std::array<std::uint8_t, kLongestRead> longBytes{};
    std::copy_n(Reply(link).begin() + reply::kData, n, longBytes.begin());
    bool longReadRight = whole;
    for (std::uint32_t offset = 0; offset < n; offset += kShortestRead) {
      const auto m = static_cast<std::uint8_t>(std::min<std::uint32_t>(kShortestRead, n - offset));
      const bool shortWhole = ReadWhole(link, at + offset, m);
      const PacketBuffer& reply = Reply(link);
      if (!shortWhole || !std::equal(longBytes.begin() + offset, longBytes.begin() + offset + m,
                                     reply.begin() + reply::kData)) {
        longReadRight = false;
      }
      const std::int32_t differences = Unverified(shortWhole, reply, image, at + offset, m, report);
      report.errorCount = CheckedAdd(report.errorCount, differences);
    }
    if (!longReadRight)
      length = kShortestRead;
  }
  return true;
}

RangeRead ReadFlashBytes(PipeTransport& link, std::uint32_t first, std::uint32_t last,
                         std::uint8_t& length, std::vector<std::uint8_t>& bytes,
                         const ReadStep& step) {
  RangeRead result;
  std::uint64_t address = first;
  while (address <= last) {
    const auto at = static_cast<std::uint32_t>(address);
    if (step && !step(at)) {
      result.interrupted = true;
      return result;
    }
    const std::uint8_t n = LengthAt(address, last, length);
    address += n;
    if (ReadWhole(link, at, n)) {
      const auto data = Reply(link).begin() + reply::kData;
      bytes.insert(bytes.end(), data, data + n);
      continue;
    }
    if (n <= kShortestRead) {
      result.failedAddress = at;
      return result;
    }
    // A long read that did not arrive whole: 16-byte reads from here on.
    length = kShortestRead;
    address = at;
  }
  return result;
}

// A read that verifies whole is one exchange, whatever its length.
std::vector<ReadExchanges> PlannedReadExchanges(std::uint32_t first, std::uint32_t last,
                                                std::uint8_t length) {
  std::vector<ReadExchanges> reads;
  for (std::uint64_t address = first; address <= last;) {
    reads.push_back({static_cast<std::uint32_t>(address), 1});
    address += LengthAt(address, last, length);
  }
  return reads;
}

}  // namespace vantro
