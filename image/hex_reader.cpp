#include "image/hex_reader.h"

#include <array>
#include <limits>

#include "core/hex_digits.h"
#include "core/log.h"
#include "core/runtime_failure.h"
#include "image/hex_text_input.h"
#include "image/image_fit.h"

namespace vantro {

namespace {

constexpr std::uint8_t kDataRecord = 0;
constexpr std::uint8_t kEndOfFileRecord = 1;
constexpr std::uint8_t kExtendedSegmentAddressRecord = 2;
constexpr std::uint8_t kStartSegmentAddressRecord = 3;
constexpr std::uint8_t kExtendedLinearAddressRecord = 4;
constexpr std::uint8_t kStartLinearAddressRecord = 5;

constexpr std::uint32_t kFlashMarkEnd = 0x20000;  // addresses below move the flash mark

// The value of every byte as HexDigitValue gives it, looked up once per character of the file.
constexpr std::array<std::int8_t, 256> MakeDigitTable() {
  std::array<std::int8_t, 256> table{};
  for (std::size_t c = 0; c < table.size(); ++c) {
    const int digit = HexDigit(static_cast<char>(c));
    table[c] = static_cast<std::int8_t>(digit < 0 ? kNotAHexDigit : digit);
  }
  return table;
}
constexpr std::array<std::int8_t, 256> kDigitValues = MakeDigitTable();

enum class ParseOutcome { Loaded, ChecksumError };

// Reads the records of one file into the image; the marks move as the bytes are stored.
class RecordParser {
 public:
  RecordParser(HexTextInput& input, HexFileState& state, TPIC& image, MessagePort& window)
      : input_(input), state_(state), image_(image), window_(window) {}

  ParseOutcome Run() {
    std::uint16_t extendedLinearAddress = 0;
    std::uint16_t extendedSegmentAddress = 0;
    std::int32_t line = 0;  // every record takes exactly one line of the file
    for (;;) {
      line = CheckedAdd(line, 1);
      input_.ReadChar();  // the record mark, taken as it is
      sum_ = 0;
      const std::uint8_t count = ReadHexByte();
      const std::uint16_t recordAddress = ReadHexWord();
      const std::uint8_t type = ReadHexByte();

      switch (type) {
        case kDataRecord:
          ReadData(count, recordAddress, extendedLinearAddress, extendedSegmentAddress);
          break;
        case kEndOfFileRecord:
          SkipDeclaredBytes(count);
          break;
        case kExtendedSegmentAddressRecord:
        case kExtendedLinearAddressRecord: {
          // The address is the record's first two data bytes; further declared bytes only
          // count for the checksum.
          const std::uint16_t value = ReadHexWord();
          SkipDeclaredBytes(count > 2 ? count - 2 : 0);
          if (type == kExtendedSegmentAddressRecord) {
            extendedSegmentAddress = value;
          } else {
            extendedLinearAddress = value;
          }
          break;
        }
        default:
          // Read for the checksum only: a data record whose type byte was damaged must not
          // be dropped in silence.
          SkipDeclaredBytes(count);
          break;
      }
      ReadHexByte();  // the checksum: the record's bytes and it sum to 0 modulo 256
      if (sum_ != 0) {
        window_.AppendLogLine("## checksum error in HEX-file, line " + std::to_string(line));
        return ParseOutcome::ChecksumError;
      }
      // Start addresses are what toolchains write at the end; they hold no flash data.
      if (type != kDataRecord && type != kEndOfFileRecord &&
          type != kExtendedSegmentAddressRecord && type != kExtendedLinearAddressRecord &&
          type != kStartSegmentAddressRecord && type != kStartLinearAddressRecord) {
        window_.AppendLogLine("## error in HEX-file, type: " + std::to_string(type));
      }
      input_.SkipLine();
      if (type == kEndOfFileRecord)
        return ParseOutcome::Loaded;
    }
  }

 private:
  // Two characters, both read before either is looked at; anything but two hex digits is a
  // range-check failure.
  std::uint8_t ReadHexByte() {
    const std::int32_t high = HexDigitValue(input_.ReadChar());
    const std::int32_t low = HexDigitValue(input_.ReadChar());
    if (high == kNotAHexDigit || low == kNotAHexDigit)
      throw RangeCheckFailure();
    const auto value = static_cast<std::uint8_t>(high * 16 + low);
    sum_ = static_cast<std::uint8_t>((sum_ + value) & 0xFF);
    return value;
  }

  std::uint16_t ReadHexWord() {
    const std::uint8_t high = ReadHexByte();
    const std::uint8_t low = ReadHexByte();
    return static_cast<std::uint16_t>(high * 256 + low);
  }

  void SkipDeclaredBytes(int count) {
    for (int i = 0; i < count; ++i)
      ReadHexByte();
  }

  void ReadData(std::uint8_t count, std::uint16_t recordAddress,
                std::uint16_t extendedLinearAddress, std::uint16_t extendedSegmentAddress) {
    if (count == 0)
      return;
    // Both extended addresses take part; the sum is not wrapped at 64 KB. The linear part
    // overflows a signed 32-bit integer from 0x8000 on, before the first byte is read.
    const std::int32_t linearBase = CheckedMultiply(extendedLinearAddress, 0x10000);
    const std::int32_t offset =
        CheckedAdd(CheckedMultiply(extendedSegmentAddress, 16), recordAddress);
    for (std::int32_t i = 0; i < count; ++i) {
      const std::int64_t wide = std::int64_t{linearBase} + offset + i;
      if (wide > std::numeric_limits<std::int32_t>::max())
        throw RangeCheckFailure();
      const auto address = static_cast<std::int32_t>(wide);
      const std::uint8_t value = ReadHexByte();
      const auto unsignedAddress = static_cast<std::uint32_t>(address);
      if (StoreByte(image_, unsignedAddress, value) && unsignedAddress >= kConfigFirst &&
          unsignedAddress <= kConfigLast) {
        state_.ConfigDataFound = true;
      }
      if (unsignedAddress < kFlashMarkEnd && address > state_.HighestFlashAddress) {
        state_.HighestFlashAddress = address;
      }
      if (unsignedAddress >= kEepromFirst && unsignedAddress <= kEepromLast) {
        const auto cell = static_cast<std::int32_t>(unsignedAddress - kEepromFirst);
        if (cell > state_.HighestEepromAddress)
          state_.HighestEepromAddress = cell;
      }
    }
  }

  HexTextInput& input_;
  HexFileState& state_;
  TPIC& image_;
  MessagePort& window_;
  std::uint8_t sum_ = 0;
};

void ResetMarks(HexFileState& state) {
  state.HighestFlashAddress = 0;
  state.HighestEepromAddress = -1;
  state.ConfigDataFound = false;
}

void WriteSummary(const HexFileState& state, const TPIC& image, MessagePort& window) {
  window.AppendLogLine("-- HEX-file loaded");
  window.AppendLogLine("-- " + std::to_string(state.HighestFlashAddress / 1024 + 1) +
                       " k FLASH needed");
  window.AppendLogLine("-- " + std::to_string(state.HighestEepromAddress + 1) +
                       " Byte EEPROM needed");
  if (state.fitLimit && MeasureImageFit(image, 0, *state.fitLimit).dataBeyondEnd)
    LogError(window, kCodeDoesNotFitLine);
  if (state.HighestEepromAddress > EepromLimit)
    LogError(window, "data don't fits into EEPROM");
  if (state.ConfigDataFound)
    window.AppendLogLine("-- HEX-file contains Config-data");
  window.AppendLogLine("");
}

// The parse of an open input up to its summary. A checksum error ends it with the load
// marked failed, so nothing of the file reaches the device.
void ParseOpenInput(HexTextInput& input, HexFileState& state, TPIC& image, MessagePort& window) {
  const ParseOutcome outcome = RecordParser(input, state, image, window).Run();
  input.Close();
  if (outcome == ParseOutcome::ChecksumError) {
    window.SetStatusText(kLoadErrorPanel, kFileLoadErrorText);
    state.FileLoaded = false;
    return;
  }
  WriteSummary(state, image, window);
}

}  // namespace

std::int32_t HexDigitValue(std::uint8_t c) {
  return kDigitValues[c];
}

std::string FileNamePart(const std::string& path) {
  const auto separator = path.find_last_of("/\\");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

void OpenHexfile16(HexFileState& state, TPIC& image, MessagePort& window) {
  ResetMarks(state);
  HexTextInput input(state.HexFileName);
  if (!input.IsOpen())
    throw InputOutputFailure(input.OpenErrorCode());
  ParseOpenInput(input, state, image, window);
}

void LoadFile(HexFileState& state, TPIC& image, MessagePort& window) {
  if (state.HexFileName.empty())
    return;
  {
    HexTextInput probe(state.HexFileName);
    if (!probe.IsOpen()) {
      state.FileLoaded = false;
      window.SetStatusText(kLoadErrorPanel, kFileLoadErrorText);
      window.ShowNotice("HEX-File  " + state.HexFileName + "  nicht gefunden");
      LogError(window, "HEX-file  " + FileNamePart(state.HexFileName) + " don't exists");
      return;
    }
    EraseTPIC(image);
    probe.Close();
  }
  state.FileLoaded = true;
  OpenHexfile16(state, image, window);
  if (state.FileLoaded)
    window.SetStatusText(kLoadErrorPanel, "");
}

void LoadHexText(std::span<const std::uint8_t> text, HexFileState& state, TPIC& image,
                 MessagePort& window) {
  EraseTPIC(image);
  state.FileLoaded = true;
  ResetMarks(state);
  HexTextInput input(text);
  ParseOpenInput(input, state, image, window);
  if (state.FileLoaded)
    window.SetStatusText(kLoadErrorPanel, "");
}

}  // namespace vantro
