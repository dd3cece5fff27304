#include "image/hex_reader.h"

#include <array>
#include <cstdio>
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

// The part of a record being read, for the report of a line that ends too early.
enum class Field { ByteCount, Address, Type, Data, ExtendedAddress, Checksum };

constexpr std::uint8_t kCarriageReturn = 0x0D;
constexpr std::uint8_t kLineFeed = 0x0A;

// A character as a message shows it: 'G', or the byte's value when it prints as nothing.
std::string Shown(std::uint8_t c) {
  if (c >= 0x20 && c < 0x7F)
    return std::string("'") + static_cast<char>(c) + "'";
  char text[16];
  std::snprintf(text, sizeof text, "the byte 0x%02X", c);
  return text;
}

// Reads the records of one file into the image; the marks move as the bytes are stored. Each
// record takes one line of the file; where the parse stops with a runtime failure, the failure
// also says the line, the character and the cause.
class RecordParser {
 public:
  RecordParser(HexTextInput& input, HexFileState& state, TPIC& image, MessagePort& window)
      : input_(input), state_(state), image_(image), window_(window) {}

  std::int32_t line() const { return line_; }

  ParseOutcome Run() {
    std::uint16_t extendedLinearAddress = 0;
    std::uint16_t extendedSegmentAddress = 0;
    for (;;) {
      line_ = CheckedAdd(line_, 1);
      column_ = 0;
      mark_ = Next();  // the record mark, taken as it is
      sum_ = 0;
      field_ = Field::ByteCount;
      const std::uint8_t count = ReadHexByte();
      field_ = Field::Address;
      const std::uint16_t recordAddress = ReadHexWord();
      field_ = Field::Type;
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
          field_ = Field::ExtendedAddress;
          const std::uint16_t value = ReadHexWord();
          SkipDeclaredBytes(count > 2 ? count - 2 : 0);
          if (type == kExtendedSegmentAddressRecord) {
            extendedSegmentAddress = value;
          } else {
            extendedLinearAddress = value;
            linearAddressLine_ = line_;
          }
          break;
        }
        default:
          // Read for the checksum only: a data record whose type byte was damaged must not
          // be dropped in silence.
          SkipDeclaredBytes(count);
          break;
      }
      field_ = Field::Checksum;
      ReadHexByte();  // the checksum: the record's bytes and it sum to 0 modulo 256
      if (sum_ != 0) {
        window_.AppendLogLine("## checksum error in HEX-file, line " + std::to_string(line_));
        state_.fault = HexFault{line_, 0, "checksum error"};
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
  std::uint8_t Next() {
    const std::uint8_t c = input_.ReadChar();
    // The end of the text is not a character of the line: it stays where the line ends.
    if (c != HexTextInput::kEndOfFile)
      ++column_;
    return c;
  }
  std::int32_t ColumnOf(std::uint8_t c) const {
    return c == HexTextInput::kEndOfFile ? column_ + 1 : column_;
  }

  // Two characters, both read before either is looked at; anything but two hex digits is a
  // range-check failure.
  std::uint8_t ReadHexByte() {
    const std::uint8_t first = Next();
    const std::int32_t firstColumn = ColumnOf(first);
    const std::uint8_t second = Next();
    const std::int32_t secondColumn = ColumnOf(second);
    const std::int32_t high = HexDigitValue(first);
    const std::int32_t low = HexDigitValue(second);
    if (high == kNotAHexDigit) {
      throw HexParseFailure<RangeCheckFailure>(NoDigit(first, firstColumn, true));
    }
    if (low == kNotAHexDigit) {
      throw HexParseFailure<RangeCheckFailure>(NoDigit(second, secondColumn, false));
    }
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
    field_ = Field::Data;
    dataCount_ = count;
    for (dataRead_ = 0; dataRead_ < count; ++dataRead_)
      ReadHexByte();
  }

  // Why the character c at the column, found where a hex digit belongs, ends the load. A
  // failure in the byte count, the first field, is mostly about the line as a whole: one that
  // is empty, one with text before its record mark, or the end of the file.
  HexFault NoDigit(std::uint8_t c, std::int32_t column, bool firstOfPair) const {
    if (field_ == Field::ByteCount) {
      if (mark_ == kCarriageReturn || mark_ == kLineFeed)
        return {line_, 0, "an empty line"};
      if (mark_ == HexTextInput::kEndOfFile) {
        return {line_, 0,
                input_.AtEndMark()
                    ? "a byte 0x1A (an end-of-file mark) ends the file before its end record"
                    : "the file ends without an end record (:00000001FF)"};
      }
      if (mark_ != ':') {
        // EF BB BF starts a UTF-8 byte-order mark, FE FF and FF FE those of UTF-16.
        const bool byteOrderMark = mark_ == 0xEF || mark_ == 0xFE || mark_ == 0xFF;
        return {line_, 0,
                byteOrderMark ? "text before the record mark ':' (a byte-order mark?)"
                              : "text before the record mark ':'"};
      }
    }
    if (c == HexTextInput::kEndOfFile) {
      return {line_, column,
              input_.AtEndMark() ? "a byte 0x1A (an end-of-file mark) ends the file inside a record"
                                 : "the file ends inside a record"};
    }
    if (c == kCarriageReturn || c == kLineFeed)
      return {line_, column, LineEndCause(firstOfPair)};
    return {line_, column, Shown(c) + " is not a hexadecimal digit"};
  }

  std::string LineEndCause(bool firstOfPair) const {
    switch (field_) {
      case Field::ByteCount:
        return "the line ends inside the byte count";
      case Field::Address:
        return "the line ends inside the address";
      case Field::Type:
        return "the line ends inside the record type";
      case Field::ExtendedAddress:
        return "the line ends inside the extended address";
      case Field::Data:
        return "the line ends after " + std::to_string(dataRead_) + " of the " +
               std::to_string(dataCount_) + " data bytes that the byte count declares";
      case Field::Checksum:
        break;
    }
    return firstOfPair ? "the line ends where the checksum belongs"
                       : "the line ends inside the checksum";
  }

  void ReadData(std::uint8_t count, std::uint16_t recordAddress,
                std::uint16_t extendedLinearAddress, std::uint16_t extendedSegmentAddress) {
    if (count == 0)
      return;
    field_ = Field::Data;
    dataCount_ = count;
    // Both extended addresses take part; the sum is not wrapped at 64 KB. The linear part
    // overflows a signed 32-bit integer from 0x8000 on, before the first byte is read.
    if (extendedLinearAddress >= 0x8000) {
      throw HexParseFailure<IntegerOverflowFailure>(HexFault{
          line_, 0,
          "extended linear address " + HexAddress(extendedLinearAddress) + " (line " +
              std::to_string(linearAddressLine_) + ") is beyond the device's address space"});
    }
    const std::int32_t linearBase = CheckedMultiply(extendedLinearAddress, 0x10000);
    const std::int32_t offset =
        CheckedAdd(CheckedMultiply(extendedSegmentAddress, 16), recordAddress);
    for (std::int32_t i = 0; i < count; ++i) {
      dataRead_ = i;
      const std::int64_t wide = std::int64_t{linearBase} + offset + i;
      if (wide > std::numeric_limits<std::int32_t>::max()) {
        char address[16];
        std::snprintf(address, sizeof address, "0x%08llX", static_cast<long long>(wide));
        throw HexParseFailure<RangeCheckFailure>(
            HexFault{line_, 0,
                     std::string("the address ") + address +
                         " is beyond the device's address space (extended linear address " +
                         HexAddress(extendedLinearAddress) + " of line " +
                         std::to_string(linearAddressLine_) + ")"});
      }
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
  // Where the parse stands, for the report of a failure.
  std::int32_t line_ = 0;               // the record's line, from 1
  std::int32_t column_ = 0;             // characters of the line read so far
  std::uint8_t mark_ = 0;               // the line's first character
  Field field_ = Field::ByteCount;      // the field being read
  std::int32_t dataCount_ = 0;          // data bytes the record declares
  std::int32_t dataRead_ = 0;           // of them read
  std::int32_t linearAddressLine_ = 0;  // the line of the last extended linear address record
};

void ResetMarks(HexFileState& state) {
  state.fault.reset();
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

// The cause of an input/output failure with its code, in the words of a terminal.
std::string InputOutputCause(const char* what, int code) {
  return std::string("the file cannot be ") + what + " (input/output error " +
         std::to_string(code) + ")";
}

// The parse of an open input up to its summary. A checksum error ends it with the load
// marked failed, so nothing of the file reaches the device. A runtime failure leaves its fault
// in the state as well.
void ParseOpenInput(HexTextInput& input, HexFileState& state, TPIC& image, MessagePort& window) {
  RecordParser parser(input, state, image, window);
  ParseOutcome outcome = ParseOutcome::Loaded;
  try {
    try {
      outcome = parser.Run();
      input.Close();
    } catch (const InputOutputFailure& failure) {
      if (FaultOf(failure) != nullptr)
        throw;
      throw HexParseFailure<InputOutputFailure>(
          HexFault{parser.line(), 0, InputOutputCause("read", failure.code())}, failure.code());
    }
  } catch (const HexFaultCarrier& carrier) {
    state.fault = carrier.fault();
    throw;
  }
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

std::string DescribeHexFault(const std::string& path, const HexFault& fault) {
  // Appended piece by piece: GCC 12 at -O3 takes ":" + a temporary for overlapping copies.
  std::string text = path;
  if (fault.line > 0) {
    text.append(":").append(std::to_string(fault.line));
    if (fault.column > 0)
      text.append(":").append(std::to_string(fault.column));
  }
  return text.append(": ").append(fault.cause);
}

std::string FileNamePart(const std::string& path) {
  const auto separator = path.find_last_of("/\\");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

void OpenHexfile16(HexFileState& state, TPIC& image, MessagePort& window) {
  ResetMarks(state);
  HexTextInput input(state.HexFileName);
  if (!input.IsOpen()) {
    const int code = input.OpenErrorCode();
    state.fault = HexFault{0, 0, InputOutputCause("opened", code)};
    throw HexParseFailure<InputOutputFailure>(*state.fault, code);
  }
  ParseOpenInput(input, state, image, window);
}

void LoadFile(HexFileState& state, TPIC& image, MessagePort& window) {
  if (state.HexFileName.empty())
    return;
  {
    HexTextInput probe(state.HexFileName);
    if (!probe.IsOpen()) {
      state.FileLoaded = false;
      state.fault = HexFault{0, 0, InputOutputCause("opened", probe.OpenErrorCode())};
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
