#include "operations/flash_area.h"

#include <algorithm>

#include "operations/operations.h"
#include "transport/command_packets.h"

namespace vantro {
namespace {

constexpr std::uint32_t kBlockSize = 64;

// The part number in DEVID1 bits 7..5, below it the revision.
constexpr std::uint8_t kPartMask = 0xE0;

void ShowAreaProgress(WindowPort& window, std::uint64_t done, std::uint64_t total) {
  const auto percent = static_cast<int>(done * 100 / total);
  window.SetGaugeProgress(percent);
  window.ReportTransfer(static_cast<std::uint32_t>(done), static_cast<std::uint32_t>(total));
  window.RepaintGauge();
}

}  // namespace

ChipCheck CheckChip(Session& session) {
  ChipCheck check;
  constexpr std::uint8_t kIdLength = 2;
  const std::int32_t code = SendReadFlash(session.link, kDeviceIdAddress, kIdLength);
  const PacketBuffer& reply = session.link.ReceiveBuffer;
  if (code != kExchangeComplete || reply[reply::kReadCount] != kIdLength)
    return check;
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
  WindowPort& window = session.window;
  AreaResult result;
  bytes.clear();
  const std::uint64_t total = std::uint64_t{last} - first + 1;
  bytes.reserve(total);
  window.SetGaugeColour(GaugeColour::Green);
  window.SetGaugeProgress(0);
  window.SetGaugeVisible(true);
  for (std::uint64_t address = first; address <= last; address += kFlashChunkSize) {
    if (session.StopRequested()) {
      result.interrupted = true;
      break;
    }
    ShowAreaProgress(window, address - first, total);
    const auto length =
        static_cast<std::uint8_t>(std::min<std::uint64_t>(kFlashChunkSize, last + 1 - address));
    const auto at = static_cast<std::uint32_t>(address);
    const std::int32_t code = SendReadFlash(session.link, at, length);
    const PacketBuffer& reply = session.link.ReceiveBuffer;
    if (code != kExchangeComplete || reply[reply::kReadCount] != length) {
      result.failedAddress = at;
      window.SetGaugeColour(GaugeColour::Red);
      break;
    }
    bytes.insert(bytes.end(), reply.begin() + reply::kData, reply.begin() + reply::kData + length);
  }
  window.SetGaugeVisible(false);
  result.complete = !result.interrupted && !result.failedAddress;
  return result;
}

AreaResult EraseApplicationArea(Session& session, std::uint32_t end) {
  WindowPort& window = session.window;
  AreaResult result;
  const std::uint64_t total = std::uint64_t{end} + 1 - kApplicationAreaStart;
  window.SetGaugeColour(GaugeColour::Blue);
  window.SetGaugeProgress(0);
  window.SetGaugeVisible(true);
  for (std::uint32_t block = kApplicationAreaStart; block < end; block += kBlockSize) {
    if (session.StopRequested()) {
      result.interrupted = true;
      break;
    }
    ShowAreaProgress(window, block - kApplicationAreaStart, total);
    // A device that stops answering is not sent hundreds more blocks.
    if (SendEraseFlash(session.link, block) != kExchangeComplete) {
      result.failedAddress = block;
      window.SetGaugeColour(GaugeColour::Red);
      break;
    }
  }
  window.SetGaugeVisible(false);
  result.complete = !result.interrupted && !result.failedAddress;
  return result;
}

}  // namespace vantro
