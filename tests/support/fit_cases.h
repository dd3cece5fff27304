// Files that an upload must refuse before its first packet, or accept and flash whole: the
// same table for the window and for the terminal program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantro::testing {

namespace fit_detail {
// One record with its checksum, without its line end.
inline std::string Record(std::uint8_t type, std::uint16_t address,
                          const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(data.size()),
                                  static_cast<std::uint8_t>(address >> 8),
                                  static_cast<std::uint8_t>(address & 0xFF), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (const std::uint8_t b : bytes)
    sum += b;
  bytes.push_back(static_cast<std::uint8_t>((0x100 - (sum & 0xFF)) & 0xFF));
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = ":";
  for (const std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}
inline std::string Data(std::uint16_t address, const std::vector<std::uint8_t>& data) {
  return Record(0, address, data);
}
inline std::string Linear(std::uint16_t page) {
  return Record(4, 0, {static_cast<std::uint8_t>(page >> 8), static_cast<std::uint8_t>(page)});
}
inline const std::string kEnd = ":00000001FF";
inline std::string File(const std::vector<std::string>& records) {
  std::string text;
  for (const std::string& record : records)
    text.append(record).append("\r\n");
  return text;
}
}  // namespace fit_detail

struct FitCase {
  const char* name;
  std::string text;  // the HEX file
  int target;        // 0: PIC18F2550 / 4550, 1: PIC18F2455 / 4455
  // The refusal's text; none: the upload goes through and the chip holds the image.
  std::optional<std::string> refusal;
  bool fitLine = false;  // the load writes "## code don't fits into FLASH"
  // A file the reader refuses (a checksum error): no refusal text, but nothing is sent.
  bool loadFails = false;
};

inline std::vector<FitCase> FitCases() {
  using namespace fit_detail;
  const std::string noData4550 =
      "The HEX file holds no data for the application area (0x0800 to 0x7FFF); nothing was "
      "written. Firmware for this bootloader starts at 0x0800.";
  const std::vector<std::uint8_t> code{0x12, 0xEF, 0x04, 0xF0, 0x00, 0x00, 0x01, 0x02};
  const std::string application = Data(0x0800, code);
  const std::string belowArea = Data(0x0000, {0x00, 0xEF, 0x04, 0xF0});  // a reset vector
  return {
      {"NoApplicationData", File({belowArea, Data(0x0400, {1, 2, 3}), kEnd}), 0, noData4550},
      {"OnlyEeprom", File({Linear(0x00F0), Data(0, {1, 2, 3, 4}), kEnd}), 0, noData4550},
      {"EndRecordAlone", File({kEnd}), 0, noData4550},
      {"DataAt7000OnThe4455", File({application, Data(0x7000, {0x55}), kEnd}), 1,
       "The HEX file holds data up to 0x7000, beyond the end of the PIC18F2455 / 4455 flash "
       "(0x5FFF); nothing was written.",
       true},
      {"NoApplicationDataOnThe4455", File({belowArea, kEnd}), 1,
       "The HEX file holds no data for the application area (0x0800 to 0x5FFF); nothing was "
       "written. Firmware for this bootloader starts at 0x0800."},
      {"DataAbove7FFF", File({application, Data(0x8000, {0x00}), kEnd}), 0,
       "The HEX file holds data up to 0x8000, beyond the end of the PIC18F2550 / 4550 flash "
       "(0x7FFF); nothing was written.",
       true},
      {"FlippedTypeByte", File({application, ":0408100844444444D4", kEnd}), 0, std::nullopt, false,
       true},
      {"BootloaderPlusApplication", File({belowArea, application, kEnd}), 0, std::nullopt},
      {"ErasedPaddingBeyondTheEnd",
       File({application, Data(0x6000, std::vector<std::uint8_t>(16, 0xFF)), Data(0x8000, {0xFF}),
             kEnd}),
       1, std::nullopt},
      {"StartAddressRecords",
       File({application, Record(3, 0, {0x00, 0x00, 0x08, 0x00}),
             Record(5, 0, {0x00, 0x00, 0x08, 0x00}), kEnd}),
       0, std::nullopt},
  };
}

}  // namespace vantro::testing
