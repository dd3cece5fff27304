#include "operations/flash_area.h"

#include <algorithm>

#include "operations/operations.h"
#include "transport/command_packets.h"

namespace vantro {
namespace {

constexpr std::uint32_t kBlockSize = 64;

// The part number in DEVID1 bits 7..5, below it the revision.
constexpr std::uint8_t kPartMask = 0xE0;

void ShowAreaProgress(Reporter& reporter, Phase phase, std::uint64_t done, std::uint64_t total) {
  const auto percent = static_cast<int>(done * 100 / total);
  reporter.Progress(phase, static_cast<std::uint32_t>(done), static_cast<std::uint32_t>(total),
                    percent, false);
}

void EndAreaTransfer(Reporter& reporter, std::uint64_t total, bool failed) {
  reporter.Progress(Phase::Done, 0, static_cast<std::uint32_t>(total), 0, failed);
}

}  // namespace

ChipCheck CheckChip(Session& session) {
  ChipCheck check;
  constexpr std::uint8_t kIdLength = 2;
  const std::int32_t code = SendReadFlash(session.link, kDeviceIdAddress, kIdLength);
  const PacketBuffer& reply = session.link.receiveBuffer();
  if (code != kExchangeComplete || reply[reply::kReadCount] != kIdLength) {
    check.failure = session.link.lastFailure();
    return check;
  }
  check.devid1 = reply[reply::kData];
  check.devid2 = reply[reply::kData + 1];
  check.outcome = ChipCheck::Outcome::Unrecognised;
  if (check.devid2 != kDeviceId2)
    return check;
  switch (check.devid1 & kPartMask) {
    case 0x60:
      check.model = ChipModel::Pic18F2455;
      break;
    case 0x40:
      check.model = ChipModel::Pic18F2550;
      break;
    case 0x20:
      check.model = ChipModel::Pic18F4455;
      break;
    case 0x00:
      check.model = ChipModel::Pic18F4550;
      break;
    default:
      return check;
  }
  check.outcome = ChipCheck::Outcome::Identified;
  return check;
}

std::string ChipName(ChipModel model) {
  switch (model) {
    case ChipModel::Pic18F2455:
      return "PIC18F2455";
    case ChipModel::Pic18F2550:
      return "PIC18F2550";
    case ChipModel::Pic18F4455:
      return "PIC18F4455";
    case ChipModel::Pic18F4550:
      break;
  }
  return "PIC18F4550";
}

int TargetOfChip(ChipModel model) {
  return model == ChipModel::Pic18F2455 || model == ChipModel::Pic18F4455 ? kTargetPic18F4455
                                                                          : kTargetPic18F4550;
}

AreaResult ReadFlashRange(Session& session, std::uint32_t first, std::uint32_t last,
                          std::vector<std::uint8_t>& bytes) {
  Reporter& reporter = session.reporter;
  AreaResult result;
  session.StartWatching();
  bytes.clear();
  const std::uint64_t total = std::uint64_t{last} - first + 1;
  bytes.reserve(total);
  reporter.Progress(Phase::Read, 0, static_cast<std::uint32_t>(total), 0, false);
  for (std::uint64_t address = first; address <= last; address += kFlashChunkSize) {
    if (session.StopRequested()) {
      result.interrupted = true;
      break;
    }
    ShowAreaProgress(reporter, Phase::Read, address - first, total);
    const auto length =
        static_cast<std::uint8_t>(std::min<std::uint64_t>(kFlashChunkSize, last + 1 - address));
    const auto at = static_cast<std::uint32_t>(address);
    const std::int32_t code = SendReadFlash(session.link, at, length);
    const PacketBuffer& reply = session.link.receiveBuffer();
    if (code != kExchangeComplete || reply[reply::kReadCount] != length) {
      result.failedAddress = at;
      break;
    }
    bytes.insert(bytes.end(), reply.begin() + reply::kData, reply.begin() + reply::kData + length);
  }
  EndAreaTransfer(reporter, total, result.failedAddress.has_value());
  result.failure = session.firstFailure();
  result.complete = !result.interrupted && !result.failedAddress;
  return result;
}

AreaResult EraseApplicationArea(Session& session, std::uint32_t end) {
  Reporter& reporter = session.reporter;
  AreaResult result;
  session.StartWatching();
  const std::uint64_t total = std::uint64_t{end} + 1 - kApplicationAreaStart;
  reporter.Progress(Phase::Erase, 0, static_cast<std::uint32_t>(total), 0, false);
  for (std::uint32_t block = kApplicationAreaStart; block < end; block += kBlockSize) {
    if (session.StopRequested()) {
      result.interrupted = true;
      break;
    }
    ShowAreaProgress(reporter, Phase::Erase, block - kApplicationAreaStart, total);
    // A device that stops answering is not sent hundreds more blocks.
    if (SendEraseFlash(session.link, block) != kExchangeComplete) {
      result.failedAddress = block;
      break;
    }
  }
  EndAreaTransfer(reporter, total, result.failedAddress.has_value());
  result.failure = session.firstFailure();
  result.complete = !result.interrupted && !result.failedAddress;
  return result;
}

}  // namespace vantro
