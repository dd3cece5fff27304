#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "core/runtime_failure.h"
#include "image/hex_reader.h"
#include "operations/operations.h"
#include "transport/command_packets.h"

namespace vantro {
namespace {

constexpr std::uint32_t kBlockSize = 64;  // one EraseFlash, then four WriteFlash
constexpr std::uint32_t kWritesPerBlock = kBlockSize / kFlashChunkSize;

// The byte that the chip must hold at an address: the low 8 bits of the image cell.
std::uint8_t ImageByte(const TPIC& image, std::uint32_t address) {
  return static_cast<std::uint8_t>(CheckedAt(image.Flash, address) & 0xFF);
}

// The percentage of E that the address has reached, rounded to the nearest whole number, and
// painted at once: nothing else repaints the window while the upload holds its thread.
void ShowProgress(WindowPort& window, std::uint32_t address, std::uint32_t end) {
  const double percent = static_cast<double>(address) / static_cast<double>(end) * 100.0;
  window.SetGaugeProgress(static_cast<int>(std::lround(percent)));
  window.RepaintGauge();
}

void EraseAndWrite(Session& session, std::uint32_t end) {
  std::uint32_t address = kApplicationAreaStart;
  while (address < end) {
    ShowProgress(session.window, address, end);
    SendEraseFlash(session.link, address);
    for (std::uint32_t write = 0; write < kWritesPerBlock; ++write) {
      std::array<std::uint8_t, kFlashChunkSize> data{};
      for (std::uint32_t i = 0; i < kFlashChunkSize; ++i) {
        data[i] = ImageByte(session.PicImage, address + i);
      }
      SendWriteFlash(session.link, address, data);
      address += kFlashChunkSize;
    }
  }
}

// The number of bytes of one 16-byte read that are not verified. Only a reply that arrived
// whole and declares exactly the 16 bytes asked for can verify anything: after a failed or
// short exchange the buffer still holds an earlier reply, and a reply with another count would
// compare too few bytes (or reach past the end of the buffer).
std::int32_t UnverifiedBytes(std::int32_t exchangeCode, const PacketBuffer& reply,
                             const TPIC& image, std::uint32_t address) {
  if (exchangeCode != kExchangeComplete || reply[reply::kReadCount] != kFlashChunkSize) {
    return kFlashChunkSize;
  }
  std::int32_t differences = 0;
  for (std::uint32_t j = 0; j < kFlashChunkSize; ++j) {
    if (reply[reply::kData + j] != ImageByte(image, address + j)) {
      ++differences;
    }
  }
  return differences;
}

// Reads the area back and compares it with the image; the number of bytes not verified.
std::int32_t Verify(Session& session, std::uint32_t end) {
  WindowPort& window = session.window;
  std::int32_t errorCount = 0;
  window.SetGaugeProgress(0);
  window.SetGaugeColour(GaugeColour::Green);
  for (std::uint32_t address = kApplicationAreaStart; address < end; address += kFlashChunkSize) {
    ShowProgress(window, address, end);
    const std::int32_t code = SendReadFlash(session.link, address);
    const std::int32_t differences =
        UnverifiedBytes(code, session.link.ReceiveBuffer, session.PicImage, address);
    if (differences != 0) {
      errorCount = CheckedAdd(errorCount, differences);
      // Red stays for the rest of the verification.
      window.SetGaugeColour(GaugeColour::Red);
    }
  }
  return errorCount;
}

// For the erase, write and read-back loops of one upload: a device that stops answering
// (firmware that hangs, a loose cable, application firmware that takes no flash command)
// costs one notice box and one time-out, not one of each for the thousands of exchanges left.
// The upload still runs through its steps, and every exchange after the failure counts as
// failed, so it ends with "Flash-Error" and sends no signature.
class StopTalkingAfterAFailure {
 public:
  explicit StopTalkingAfterAFailure(PipeTransport& link) : link_(link) {
    link_.StopAfterFirstFailure(true);
  }
  ~StopTalkingAfterAFailure() { link_.StopAfterFirstFailure(false); }
  StopTalkingAfterAFailure(const StopTalkingAfterAFailure&) = delete;
  StopTalkingAfterAFailure& operator=(const StopTalkingAfterAFailure&) = delete;

 private:
  PipeTransport& link_;
};

}  // namespace

std::uint32_t ApplicationAreaEnd(int selectedTarget) {
  return selectedTarget == kTargetPic18F4455 ? 0x5FFF : 0x7FFF;
}

void UploadFirmware(Session& session) {
  WindowPort& window = session.window;
  HexFileState& hexFile = session.hexFile;

  window.AppendLogLine("");
  // A cancelled dialog keeps the file of an earlier run, which is then read again from disk.
  const std::optional<std::string> chosen =
      window.RunOpenDialog(OpenDialogSettings{"*.hex", "load HEX-File", "*.hex"});
  if (chosen) {
    hexFile.HexFileName = *chosen;
  }
  const std::string fileName = FileNamePart(hexFile.HexFileName);
  window.SetStatusText(kFileNamePanel, fileName);
  window.AppendLogLine("HEX-file-name : " + fileName);

  LoadFile(hexFile, session.PicImage, window);
  if (!hexFile.FileLoaded) {
    return;
  }
  window.AppendLogLine("");
  window.AppendLogLine("hex-File selected");
  window.AppendLogLine("start to flash the control PIC");

  const std::uint32_t writeEnd = ApplicationAreaEnd(window.SelectedTarget());
  window.SetGaugeColour(GaugeColour::Blue);
  window.SetGaugeVisible(true);
  window.SetGaugeProgress(0);
  const StopTalkingAfterAFailure stopAfterFailure(session.link);
  EraseAndWrite(session, writeEnd);

  window.AppendLogLine("");
  window.AppendLogLine("check for correctnes");
  const std::int32_t errorCount = Verify(session, ApplicationAreaEnd(window.SelectedTarget()));
  window.SetGaugeVisible(false);

  window.AppendLogLine("");
  if (errorCount == 0) {
    SendSignFirmware(session.link);
    window.AppendLogLine("OK");
    window.AppendLogLine("now remove the jumper (if there is one)");
    window.AppendLogLine("then press the \"RESET\" button");
  } else {
    window.AppendLogLine("Flash-Error");
  }
}

}  // namespace vantro
