/*
 * Runs the chip check, the flash read and the area erase over the session's link, and turns bytes
 * read back into HEX text. The read and the erase follow one pattern: start watching, report zero
 * progress, then ask before each chunk whether to stop. Both close through EndAreaTransfer, which
 * reports either Finished or Failed, and then fill in the result.
 */
#include "operations/flash_area.h"

#include <algorithm>
#include <memory>

#include "image/hex_writer.h"
#include "image/memory_image.h"

#include "operations/operations.h"
#include "operations/read_back.h"
#include "operations/transfer_work.h"
#include "transport/command_packets.h"

namespace vantro {
namespace {

void ShowAreaProgress(Reporter& reporter, Phase phase, std::uint64_t done, std::uint64_t total,
                      const TransferWork& work) {
  // The callers pass the bytes before the current chunk, so 100 is not reached here: 64 of 4096
  // gives 1. The total must not be zero.
  const auto percent = static_cast<int>(done * 100 / total);
  reporter.Progress({phase, static_cast<std::uint32_t>(done), static_cast<std::uint32_t>(total),
                     percent, false, work});
}

// A read or an erase went to its end, or not: stopped, or the exchange at failedAddress did not
// arrive whole.
void EndAreaTransfer(Reporter& reporter, const AreaResult& result) {
  if (!result.interrupted && !result.failedAddress) {
    reporter.Finished();
    return;
  }
  TransferFailure failure;
  failure.stopped = result.interrupted;
  failure.failedAddress = result.failedAddress;
  reporter.Failed(failure);
}

}  // namespace

ChipCheck CheckChip(Session& session) {
  ChipCheck check;
  constexpr std::uint8_t kIdLength = 2;
  const std::int32_t code = SendReadFlash(session.link, kDeviceIdAddress, kIdLength);
  const PacketBuffer& reply = session.link.receiveBuffer();
  // A complete exchange may still declare another count, so both are checked; otherwise the
  // outcome stays NoAnswer.
  if (code != kExchangeComplete || reply[reply::kReadCount] != kIdLength) {
    check.failure = session.link.lastFailure();
    return check;
  }
  check.devid1 = reply[reply::kData];
  check.devid2 = reply[reply::kData + 1];
  // Set before the lookup, so an unknown ID returns with its two bytes kept. The model is then
  // still the default and means nothing.
  check.outcome = ChipCheck::Outcome::Unrecognised;
  const std::optional<Chip> model = ChipOfDeviceId(check.devid1, check.devid2);
  if (!model)
    return check;
  check.model = *model;
  check.outcome = ChipCheck::Outcome::Identified;
  return check;
}

AreaResult ReadFlashRange(Session& session, std::uint32_t first, std::uint32_t last,
                          std::vector<std::uint8_t>& bytes, ReadLength reads) {
  Reporter& reporter = session.reporter;
  AreaResult result;
  session.StartWatching();
  bytes.clear();
  // Needs first <= last, since the unsigned difference would wrap. Widened to 64 bits so that the
  // full 32-bit range does not wrap to 0.
  const std::uint64_t total = std::uint64_t{last} - first + 1;
  bytes.reserve(total);
  ReadWork work = ReadWork::OfSession({{first, last}}, reads, session.readLength, 0);
  reporter.Progress({Phase::Read, 0, static_cast<std::uint32_t>(total), 0, false,
                     TransferWork{0, work.total(), work.total()}});
  const RangeRead read = ReadFlashBytes(
      session.link, first, last, reads, session.readLength, bytes, [&](std::uint32_t address) {
        // Returning false ends the read before this address is asked for; the bytes already read
        // stay in the vector.
        if (session.StopRequested())
          return false;
        // Looked up at each step, because ReadFlashBytes settles session.readLength before the
        // first step and lowers it to 16 if long reads fail. It then starts over from the first
        // address, so the progress shown falls back to 0.
        const std::uint8_t length =
            reads == ReadLength::Short ? kShortestRead : session.readLength.value_or(kLongestRead);
        ShowAreaProgress(reporter, Phase::Read, address - first, total, work.Step(address, length));
        return true;
      });
  result.interrupted = read.interrupted;
  result.failedAddress = read.failedAddress;
  EndAreaTransfer(reporter, result);
  result.failure = session.firstFailure();
  // Judged without the link failure: a long read that failed and was made good by 16-byte reads
  // still leaves the transfer complete.
  result.complete = !result.interrupted && !result.failedAddress;
  return result;
}

AreaResult EraseApplicationArea(Session& session, std::uint32_t end) {
  Reporter& reporter = session.reporter;
  AreaResult result;
  session.StartWatching();
  const std::uint64_t total = std::uint64_t{end} + 1 - kApplicationAreaStart;
  std::uint64_t blocks = 0;
  // Same loop bounds as the erase below, so the work total matches. The end is inclusive: an end
  // 127 above the start gives 128 bytes and two blocks.
  for (std::uint32_t block = kApplicationAreaStart; block < end; block += kEraseBlockSize)
    ++blocks;
  TransferWork work{0, blocks * kEraseFrames, blocks * kEraseFrames};
  reporter.Progress({Phase::Erase, 0, static_cast<std::uint32_t>(total), 0, false, work});
  for (std::uint32_t block = kApplicationAreaStart; block < end; block += kEraseBlockSize) {
    // Asked between blocks only; the blocks erased so far stay erased after a stop.
    if (session.StopRequested()) {
      result.interrupted = true;
      break;
    }
    ShowAreaProgress(reporter, Phase::Erase, block - kApplicationAreaStart, total, work);
    // Counted after the progress report, so each report covers just the blocks before this one.
    work.done += kEraseFrames;
    // A device that stops answering is not sent hundreds more blocks.
    if (SendEraseFlash(session.link, block) != kExchangeComplete) {
      result.failedAddress = block;
      break;
    }
  }
  EndAreaTransfer(reporter, result);
  result.failure = session.firstFailure();
  result.complete = !result.interrupted && !result.failedAddress;
  return result;
}

std::string FlashBytesAsHex(std::uint32_t first, const std::vector<std::uint8_t>& bytes) {
  // On the heap: the image is half a megabyte.
  auto image = std::make_unique<TPIC>();
  // Every cell starts out erased, so only the bytes stored below count as data: three bytes from
  // 0x1000 fill 0x1000 to 0x1002.
  EraseTPIC(*image);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    StoreByte(*image, first + static_cast<std::uint32_t>(i), bytes[i]);
  return WriteHexImage(*image, "\n");
}

}  // namespace vantro
