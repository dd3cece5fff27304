// What the operation tests share: a session over the emulated device through the real pipe
// transport, a recording window that also keeps every gauge setting, firmware written as Intel
// HEX files into a temporary directory, and views of the packets the device received.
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
#include "tests/support/recording_window.h"

namespace vantro::testing {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// The recording window, keeping also every progress value and colour set, repainted or not.
class GaugeRecordingWindow : public RecordingWindow {
 public:
  void SetGaugeProgress(int percent) override {
    progressSet.push_back(percent);
    RecordingWindow::SetGaugeProgress(percent);
  }
  void SetGaugeColour(GaugeColour colour) override {
    coloursSet.push_back(colour);
    RecordingWindow::SetGaugeColour(colour);
  }
  std::vector<int> progressSet;
  std::vector<GaugeColour> coloursSet;
};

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

// A session over a fresh emulated device on its virtual clock, with the hand-over's wait
// recorded as well as passed on the clock.
class DeviceSession {
 public:
  explicit DeviceSession(Chip chip = Chip::Pic18F4550, std::uint8_t version = 4,
                         DeviceMode mode = DeviceMode::Bootloader);
  ~DeviceSession();
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  // Runs detection and forgets its packets, so that the recording starts with what follows.
  void DetectAndClearRecording();

  // Lets the device time pass that a device which has reset needs to come back on the bus, as
  // a user waits before detecting again.
  void WaitUntilBackOnBus();

  // Writes the firmware as a HEX file into the temporary directory; its full path.
  std::string WriteHexFile(const std::string& name, const Firmware& firmware);
  std::string WriteTextFile(const std::string& name, const std::string& text);

  // One run of the upload, with the dialog answered by the path, or cancelled.
  void Upload(std::optional<std::string> dialogAnswer);

  // The flash below 0x0800 as the chip holds it.
  Bytes BootArea() const;

  // The first address where the chip's area [0x0800, end] differs from the firmware, if any.
  std::optional<std::uint32_t> FirstDifference(const Firmware& firmware, std::uint32_t end) const;

  EmulatedDevice device;
  EmulatedLibrary library{device};
  GaugeRecordingWindow window;
  Session session{library, window, device.clock()};
  std::vector<std::chrono::milliseconds> sleeps;
  std::filesystem::path directory;
};

class DeviceSessionTest : public ::testing::Test, public DeviceSession {
 protected:
  using DeviceSession::DeviceSession;
};

}  // namespace vantro::testing
