#include "operations/flash_area.h"

#include <algorithm>

#include "operations/operations.h"
#include "transport/command_packets.h"

namespace vantro {
namespace {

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
  const std::optional<ChipModel> model = ChipOfDeviceId(check.devid1, check.devid2);
  if (!model)
    return check;
  check.model = *model;
  check.outcome = ChipCheck::Outcome::Identified;
  return check;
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
  for (std::uint32_t block = kApplicationAreaStart; block < end; block += kEraseBlockSize) {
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
