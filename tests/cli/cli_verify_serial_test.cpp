// verify --serial: the board's own number is left out of the comparison and said; a board
// without a number, and an address beyond the target's area, are no pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace vantro::testing {
namespace {

Lines ReadLines(const std::string& path) {
  std::ifstream in(path);
  Lines lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

struct SerialCase {
  const char* name;
  Chip chip;
  std::vector<std::uint8_t> onChip;  // the 4 bytes at 0x7FF0 (nothing: none put there)
  const char* address;
  int status;
  const char* message;
  const char* serial;  // the JSON's "serial"
};

TEST_F(CliBusTest, VerifySerialFailsABoardWithoutANumberAndAnAddressBeyondTheArea) {
  const Firmware firmware = SampleFirmware();
  const std::string file = WriteFile("fw.hex", firmware.HexText());
  const SerialCase cases[] = {
      {"a number",
       Chip::Pic18F4550,
       {0x78, 0x56, 0x34, 0x12},
       "0x7FF0",
       0,
       "no byte differs",
       "305419896"},
      {"erased",
       Chip::Pic18F4550,
       {},
       "0x7ff0",
       1,
       "no serial number at 0x7FF0: the 4 bytes are erased",
       "null"},
      {"three bytes erased, one not",
       Chip::Pic18F4550,
       {0xFF, 0xFF, 0xFF, 0xFE},
       "0x7FF0",
       0,
       "no byte differs",
       "4278190079"},
      {"beyond a PIC18F4455's area",
       Chip::Pic18F4455,
       {},
       "0x7FF0",
       4,
       "the serial number's address 0x7FF0 lies outside the application area 0x0800..0x5FFF",
       "null"},
  };
  for (const SerialCase& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatedDevice& device = AddDevice(c.chip);
    const std::string place = "emu-" + std::to_string(devices.size());
    std::vector<std::uint8_t> area;
    for (std::uint32_t a = 0x0800; a <= device.flashEnd(); ++a)
      area.push_back(firmware.Expected(a));
    device.ProgramFlash(0x0800, area);
    device.ProgramFlash(0x7FF0, c.onChip);
    const std::string log = PathOf(std::string("log-") + place + ".jsonl");
    device.ClearRecording();
    const CliResult result =
        Run({"--json", "--log", log, "--device", place, "verify", file, "--serial", c.address});
    EXPECT_EQ(result.status, c.status) << result.err;
    const std::optional<JsonObject> object = ParseFlatJsonObject(result.out);
    ASSERT_TRUE(object) << result.out;
    EXPECT_EQ(object->values.at("message"), c.message);
    ASSERT_EQ(object->values.count("serial"), 1u);
    EXPECT_EQ(object->values.at("serial"), c.serial);
    // The board's record: the object's keys, each once.
    const Lines records = ReadLines(log);
    ASSERT_EQ(records.size(), 1u);
    const std::optional<JsonObject> record = ParseFlatJsonObject(records[0]);
    ASSERT_TRUE(record) << records[0];
    for (const std::string& key : record->keys)
      EXPECT_EQ(std::count(record->keys.begin(), record->keys.end(), key), 1) << key;
    if (c.status == 4) {
      // Refused before a single byte of flash was read.
      for (const Bytes& packet : PacketsWithCommand(device, kReadFlash))
        EXPECT_EQ(packet[4], 0x3F) << "only the chip check reads";
    }
  }
}

}  // namespace
}  // namespace vantro::testing
