#include "image/hex_writer.h"

#include <array>
#include <cstdint>
#include <span>

namespace vantro {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::uint32_t kRecordBytes = 16;

class RecordWriter {
 public:
  RecordWriter(std::string& out, std::string_view lineEnd) : out_(out), lineEnd_(lineEnd) {}

  // One data record of bytes that start at an absolute address, after an extended linear
  // address record when the address lies in another 64 KB page than the last record.
  void Data(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    const auto page = static_cast<std::uint16_t>(address >> 16);
    if (page != page_) {
      const std::array<std::uint8_t, 2> value{static_cast<std::uint8_t>(page >> 8),
                                              static_cast<std::uint8_t>(page & 0xFF)};
      Record(0, 4, value);
      page_ = page;
    }
    Record(static_cast<std::uint16_t>(address & 0xFFFF), 0, bytes);
  }

  void End() { Record(0, 1, {}); }

 private:
  void Byte(std::uint8_t value) {
    out_.push_back(kHexDigits[value >> 4]);
    out_.push_back(kHexDigits[value & 0x0F]);
    sum_ = static_cast<std::uint8_t>(sum_ + value);
  }

  void Record(std::uint16_t address, std::uint8_t type, std::span<const std::uint8_t> bytes) {
    sum_ = 0;
    out_.push_back(':');
    Byte(static_cast<std::uint8_t>(bytes.size()));
    Byte(static_cast<std::uint8_t>(address >> 8));
    Byte(static_cast<std::uint8_t>(address & 0xFF));
    Byte(type);
    for (const std::uint8_t value : bytes)
      Byte(value);
    Byte(static_cast<std::uint8_t>(0x100 - sum_));
    out_ += lineEnd_;
  }

  std::string& out_;
  std::string_view lineEnd_;
  std::uint16_t page_ = 0;  // a reader starts with extended linear address 0
  std::uint8_t sum_ = 0;
};

// Writes the runs of filled cells of one field, the field's cell 0 at firstAddress.
template <typename Cells, typename Cell>
void WriteField(RecordWriter& writer, const Cells& cells, std::size_t mappedCells,
                std::uint32_t firstAddress, Cell erased) {
  std::array<std::uint8_t, kRecordBytes> run{};
  std::size_t runLength = 0;
  std::uint32_t runStart = 0;
  auto flush = [&] {
    if (runLength > 0)
      writer.Data(runStart, std::span(run.data(), runLength));
    runLength = 0;
  };
  for (std::size_t index = 0; index < mappedCells; ++index) {
    const auto address = static_cast<std::uint32_t>(firstAddress + index);
    if (address % kRecordBytes == 0)
      flush();
    if (cells[index] == erased) {
      flush();
      continue;
    }
    if (runLength == 0)
      runStart = address;
    run[runLength++] = static_cast<std::uint8_t>(cells[index] & 0xFF);
  }
  flush();
}

}  // namespace

std::string WriteHexImage(const TPIC& image, std::string_view lineEnd) {
  std::string out;
  out.reserve(400 * 1024);  // a full flash image takes about 370 KB
  RecordWriter writer(out, lineEnd);
  WriteField(writer, image.Flash, kFlashLast - kFlashFirst + 1, kFlashFirst, kErasedFlashCell);
  WriteField(writer, image.Id, kIdLast - kIdFirst + 1, kIdFirst, kErasedCell);
  WriteField(writer, image.Config, kConfigLast - kConfigFirst + 1, kConfigFirst, kErasedCell);
  WriteField(writer, image.Eeprom, kEepromLast - kEepromFirst + 1, kEepromFirst, kErasedCell);
  writer.End();
  return out;
}

}  // namespace vantro
