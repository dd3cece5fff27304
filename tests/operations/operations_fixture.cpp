/*
 * Builds firmware images and renders them as Intel HEX text, and sets up the emulated device,
 * temporary folder and session that the operation tests run on. A test fills a Firmware, writes it
 * out through WriteHexFile, lets Upload feed that path to the code under test, then compares the
 * chip's flash with the same Firmware. Time passes on the device's own clock, so waits are
 * simulated there.
 */
#include "tests/operations/operations_fixture.h"
#include "core/platform.h"
#include "tests/support/text_file.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <stdlib.h>

namespace vantro::testing {

void Firmware::Fill(std::uint32_t first, const Bytes& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    Set(first + static_cast<std::uint32_t>(i), bytes[i]);
  }
}

// Cells are ints so that an unfilled one (-1) stays distinct from a stored 0xFF, although both
// give 0xFF here.
std::uint8_t Firmware::Expected(std::uint32_t address) const {
  const int cell = cells_.at(address);
  return cell < 0 ? 0xFF : static_cast<std::uint8_t>(cell);
}

namespace {

void AppendHexByte(std::string& text, unsigned value) {
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02X", value & 0xFF);
  text += digits;
}

// The last byte makes the record sum to zero modulo 256. One byte 0xAA at 0x0810 sums to
// 01+08+10+AA = 0xC3, so the checksum is 3D.
void AppendRecord(std::string& text, std::uint32_t address, const Bytes& data) {
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF);
  text += ':';
  AppendHexByte(text, static_cast<unsigned>(data.size()));
  AppendHexByte(text, address >> 8);
  AppendHexByte(text, address);
  AppendHexByte(text, 0x00);
  for (const std::uint8_t byte : data) {
    AppendHexByte(text, byte);
    sum += byte;
  }
  // The outer mask matters when the sum's low byte is 0: 0x100 must become 00.
  AppendHexByte(text, (0x100 - (sum & 0xFF)) & 0xFF);
  text += "\r\n";
}

}  // namespace

// A gap or the end of a row closes a run: with only 0x0803 to 0x0805 and 0x0808 filled, the row
// gives two records, of three bytes and one.
std::string Firmware::HexText() const {
  std::string text;
  for (std::uint32_t row = 0; row < kSize; row += 16) {
    Bytes run;
    std::uint32_t runStart = row;
    for (std::uint32_t address = row; address < row + 16; ++address) {
      if (Filled(address)) {
        if (run.empty())
          runStart = address;
        run.push_back(Expected(address));
      } else if (!run.empty()) {
        AppendRecord(text, runStart, run);
        run.clear();
      }
    }
    if (!run.empty())
      AppendRecord(text, runStart, run);
  }
  text += ":00000001FF\r\n";
  return text;
}

Bytes PatternBytes(std::size_t count, std::uint32_t seed) {
  Bytes bytes(count);
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    // Unsigned wrap-around is intended; the same seed repeats the same bytes, and a shorter count
    // gives a prefix of them.
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>((state >> 16) % 0xFF);  // 0x00..0xFE
  }
  return bytes;
}

std::vector<Bytes> PacketsWithCommand(const EmulatedDevice& device, std::uint8_t command) {
  std::vector<Bytes> packets;
  for (const Bytes& packet : device.receivedPackets()) {
    if (!packet.empty() && packet[0] == command)
      packets.push_back(packet);
  }
  return packets;
}

// Low byte first from index 2: 00 08 00 gives 0x0800. A packet under five bytes throws.
std::uint32_t PacketAddress(const Bytes& packet) {
  return static_cast<std::uint32_t>(packet.at(2)) | static_cast<std::uint32_t>(packet.at(3)) << 8 |
         static_cast<std::uint32_t>(packet.at(4)) << 16;
}

DeviceAndFiles::DeviceAndFiles(Chip chip, std::uint8_t version, DeviceMode mode)
    : device(chip, version, mode) {
  directory = platform::MakeTemporaryFolder("vantro-ops-");
  if (directory.empty())
    throw std::runtime_error("no temporary directory");
}

DeviceAndFiles::~DeviceAndFiles() {
  // Taking the error code keeps a failed deletion from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

DeviceSession::DeviceSession(Chip chip, std::uint8_t version, DeviceMode mode)
    : DeviceAndFiles(chip, version, mode) {
  // The lambda holds this, which stays valid because the base class forbids copying.
  reporter.onWait = [this](std::chrono::milliseconds duration) { device.clock().Wait(duration); };
}

void DeviceSession::DetectAndClearRecording() {
  CheckForUsbKolvat(session);
  device.ClearRecording();
}

UploadResult DeviceSession::Upload(std::optional<std::string> dialogAnswer, int target) {
  // The answer must be queued before the upload starts, since the upload asks for it while
  // running.
  reporter.dialogAnswers.push_back(std::move(dialogAnswer));
  return UploadFirmware(session, target);
}

void DeviceAndFiles::WaitUntilBackOnBus() {
  if (const auto back = device.backOnBus())
    device.clock().WaitUntil(*back);
}

std::string DeviceAndFiles::WriteTextFile(const std::string& name, const std::string& text) {
  return vantro::testing::WriteTextFile(directory / name, text);
}

std::string DeviceAndFiles::WriteHexFile(const std::string& name, const Firmware& firmware) {
  return WriteTextFile(name, firmware.HexText());
}

Bytes DeviceAndFiles::BootArea() const {
  const auto flash = device.flash();
  return Bytes(flash.begin(), flash.begin() + kApplicationAreaStart);
}

std::optional<std::uint32_t> DeviceAndFiles::FirstDifference(const Firmware& firmware,
                                                             std::uint32_t end) const {
  // The end address is included, and unfilled cells must read 0xFF to match.
  for (std::uint32_t address = kApplicationAreaStart; address <= end; ++address) {
    if (device.FlashByte(address) != firmware.Expected(address))
      return address;
  }
  return std::nullopt;
}

}  // namespace vantro::testing
