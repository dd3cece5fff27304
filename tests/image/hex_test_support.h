// Helpers for the reader's tests: records with their checksum, files in a private temporary
// directory, and the filled cells of an image by absolute address.
#pragma once

#include <unistd.h>

#include <bitset>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "image/memory_image.h"

namespace vantro::testing {

// One Intel HEX record, with the checksum computed here, without its line end.
inline std::string Rec(std::uint8_t type, std::uint16_t address,
                       const std::vector<std::uint8_t>& data) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(data.size()),
                                  static_cast<std::uint8_t>(address >> 8),
                                  static_cast<std::uint8_t>(address & 0xFF), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (auto b : bytes)
    sum += b;
  bytes.push_back(static_cast<std::uint8_t>((0x100 - (sum & 0xFF)) & 0xFF));
  std::string text = ":";
  for (auto b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

inline std::string Data(std::uint16_t address, const std::vector<std::uint8_t>& data) {
  return Rec(0, address, data);
}
inline std::string Linear(std::uint16_t page) {
  return Rec(4, 0, {static_cast<std::uint8_t>(page >> 8), static_cast<std::uint8_t>(page)});
}
inline std::string Segment(std::uint16_t segment) {
  return Rec(2, 0, {static_cast<std::uint8_t>(segment >> 8), static_cast<std::uint8_t>(segment)});
}
inline const std::string kEnd = ":00000001FF";

// The records joined, each followed by the line end.
inline std::string Lines(const std::vector<std::string>& records, const std::string& eol = "\r\n") {
  std::string text;
  for (const auto& record : records)
    text += record + eol;
  return text;
}

// count bytes whose value is derived from their address.
inline std::vector<std::uint8_t> Pattern(std::uint32_t address, std::size_t count) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < count; ++i) {
    bytes.push_back(static_cast<std::uint8_t>(((address + i) * 7 + 3) & 0xFF));
  }
  return bytes;
}

// A unique directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    path_ = std::filesystem::temp_directory_path() /
            ("vantro-image-test-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Write(const std::string& name, const std::string& content) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }
  std::string PathOf(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// How many of the process's descriptors refer to the file.
inline int DescriptorsOpenOn(const std::string& file) {
  int count = 0;
  std::error_code error;
  const auto target = std::filesystem::weakly_canonical(file, error);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code linkError;
    const auto link = std::filesystem::read_symlink(entry.path(), linkError);
    if (!linkError && link == target)
      ++count;
  }
  return count;
}

// Every cell that is not erased, keyed by its absolute address (cells beyond the address
// map are keyed as if the map went on: EEPROM cell 1024 as 0xF00400, Config cell 14 as
// 0x30000E).
// The flash blocks that hold a filled cell: what the image's used-block record must say.
inline std::bitset<kFlashBlocks> BlocksOfFilledFlash(const TPIC& image) {
  std::bitset<kFlashBlocks> blocks;
  for (std::uint32_t i = 0; i < image.Flash.size(); ++i) {
    if (image.Flash[i] != kErasedFlashCell)
      blocks.set(i / kFlashBlockSize);
  }
  return blocks;
}

inline std::map<std::uint32_t, std::uint32_t> FilledCells(const TPIC& image) {
  std::map<std::uint32_t, std::uint32_t> cells;
  for (std::uint32_t i = 0; i < image.Flash.size(); ++i) {
    if (image.Flash[i] != kErasedFlashCell)
      cells[kFlashFirst + i] = image.Flash[i];
  }
  for (std::uint32_t i = 0; i < image.Id.size(); ++i) {
    if (image.Id[i] != kErasedCell)
      cells[kIdFirst + i] = image.Id[i];
  }
  for (std::uint32_t i = 0; i < image.Config.size(); ++i) {
    if (image.Config[i] != kErasedCell)
      cells[kConfigFirst + i] = image.Config[i];
  }
  for (std::uint32_t i = 0; i < image.Eeprom.size(); ++i) {
    if (image.Eeprom[i] != kErasedCell)
      cells[kEepromFirst + i] = image.Eeprom[i];
  }
  return cells;
}

// The filled cells that records of consecutive bytes at an absolute address produce.
inline void ExpectBytes(std::map<std::uint32_t, std::uint32_t>& cells, std::uint32_t address,
                        const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    cells[static_cast<std::uint32_t>(address + i)] = bytes[i];
  }
}

}  // namespace vantro::testing
