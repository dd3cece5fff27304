// What the operation tests share: a session over the emulated device through the real pipe
// transport, reporting to a recording reporter (or, for the window's handlers, to a recording
// window), firmware written as Intel HEX files into a temporary directory, and views of the
// packets the device received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulated_device.h"
#include "emulator/emulated_library.h"
#include "operations/operations.h"
#include "operations/session.h"
#include "tests/support/recording_reporter.h"

namespace vantro::testing {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// Firmware as a HEX file describes it: one entry per flash address up to 0x7FFF, -1 where the
// file leaves the cell unfilled.
class Firmware {
 public:
  static constexpr std::uint32_t kSize = 0x8000;
  Firmware() : cells_(kSize, -1) {}

  void Set(std::uint32_t address, std::uint8_t value) { cells_.at(address) = value; }
  void Fill(std::uint32_t first, const Bytes& bytes);
  // The byte the chip must hold after an upload: unfilled cells are erased flash, 0xFF.
  std::uint8_t Expected(std::uint32_t address) const;
  bool Filled(std::uint32_t address) const { return cells_.at(address) >= 0; }

  // Data records of at most 16 bytes within a 16-byte row, CR LF line ends, the end record.
  std::string HexText() const;

 private:
  std::vector<int> cells_;
};

// Deterministic bytes, none of them 0xFF, so that every byte of the area shows a lost write.
Bytes PatternBytes(std::size_t count, std::uint32_t seed);

// The packets the device received whose command byte is the given one.
std::vector<Bytes> PacketsWithCommand(const EmulatedDevice& device, std::uint8_t command);

// The 24-bit address of a command packet.
std::uint32_t PacketAddress(const Bytes& packet);

// A fresh emulated device on its virtual clock and a temporary directory for files.
class DeviceAndFiles {
 public:
  explicit DeviceAndFiles(Chip chip = Chip::Pic18F4550, std::uint8_t version = 4,
                          DeviceMode mode = DeviceMode::Bootloader);
  ~DeviceAndFiles();
  DeviceAndFiles(const DeviceAndFiles&) = delete;
  DeviceAndFiles& operator=(const DeviceAndFiles&) = delete;

  // Lets the device time pass that a device which has reset needs to come back on the bus, as
  // a user waits before detecting again.
  void WaitUntilBackOnBus();

  // Writes the firmware as a HEX file into the temporary directory; its full path.
  std::string WriteHexFile(const std::string& name, const Firmware& firmware);
  std::string WriteTextFile(const std::string& name, const std::string& text);

  // The flash below 0x0800 as the chip holds it.
  Bytes BootArea() const;

  // The first address where the chip's area [0x0800, end] differs from the firmware, if any.
  std::optional<std::uint32_t> FirstDifference(const Firmware& firmware, std::uint32_t end) const;

  EmulatedDevice device;
  EmulatedLibrary library{device};
  std::filesystem::path directory;
};

// A session over the device that reports to a recording reporter, with the hand-over's wait
// recorded as well as passed on the device's clock.
class DeviceSession : public DeviceAndFiles {
 public:
  explicit DeviceSession(Chip chip = Chip::Pic18F4550, std::uint8_t version = 4,
                         DeviceMode mode = DeviceMode::Bootloader);

  // Runs detection and forgets its packets, so that the recording starts with what follows.
  void DetectAndClearRecording();

  // One run of the upload on the target, with the dialog answered by the path, or cancelled.
  UploadResult Upload(std::optional<std::string> dialogAnswer, int target = kTargetPic18F4550);

  RecordingReporter reporter;
  Session session{library, reporter};
};

class DeviceSessionTest : public ::testing::Test, public DeviceSession {
 protected:
  using DeviceSession::DeviceSession;
};

}  // namespace vantro::testing
