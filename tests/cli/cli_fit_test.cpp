// vantro-cli refuses a file that does not fit the chip's area before its first packet, with
// the same texts as the window, whatever the output mode; a file that fits ends with the chip's
// area equal to the image.
#include <gtest/gtest.h>

#include <memory>

#include "image/hex_reader.h"
#include "tests/cli/cli_fixture.h"
#include "tests/support/fit_cases.h"
#include "tests/support/recording_window.h"

namespace vantro::testing {
namespace {

// Runs the upload and verify commands on emulated chips and checks exit status, error text and the
// packets the chip received. The upload test goes through a shared list of HEX texts: a case with
// a refusal must end in status 4, one that fails to load must send no packet, and the rest must
// leave the flash equal to the image that LoadHexText builds from the same text. Two further tests
// pin the exact warnings for data below the area and for a file without application data.
class CliFitTest : public CliBusTest {};

// Erase, write and sign packets count as a change; reads do not, so a chip check before the
// refusal is allowed.
bool NothingWritten(const EmulatedDevice& device) {
  return PacketsWithCommand(device, kEraseFlash).empty() &&
         PacketsWithCommand(device, kWriteFlash).empty() &&
         PacketsWithCommand(device, kSignFirmware).empty();
}

TEST_F(CliFitTest, UploadRefusesAFileThatDoesNotFitBeforeAnyPacket) {
  for (const FitCase& c : FitCases()) {
    SCOPED_TRACE(c.name);
    EmulatedDevice& device = AddDevice(c.target == 1 ? Chip::Pic18F4455 : Chip::Pic18F4550);
    // Devices pile up over the loop, so the newest is the one numbered devices.size(): the third
    // case runs on emu-3. Without --device the run would face several chips.
    const std::string place = "emu-" + std::to_string(devices.size());
    const std::string file = WriteFile(std::string(c.name) + ".hex", c.text);
    const CliResult result = Run({"--device", place, "upload", file});
    if (c.refusal) {
      EXPECT_EQ(result.status, 4);
      ASSERT_FALSE(result.ErrLines().empty());
      EXPECT_EQ(result.ErrLines().back(), "vantro-cli: " + place + ": " + *c.refusal);
      EXPECT_TRUE(NothingWritten(device));
      // The reason reaches the user whatever the output mode.
      for (const char* mode : {"--quiet", "--json"}) {
        const CliResult quiet = Run({mode, "--device", place, "upload", file});
        EXPECT_EQ(quiet.status, 4) << mode;
        EXPECT_NE(quiet.err.find(*c.refusal), std::string::npos) << mode;
        if (std::string(mode) == "--json") {
          const std::optional<JsonObject> object = ParseFlatJsonObject(quiet.OutLines().at(0));
          ASSERT_TRUE(object.has_value()) << quiet.out;
          EXPECT_EQ(object->values.at("message"), *c.refusal);
        }
      }
      // Same device as in the first run, so this covers the quiet and JSON runs as well.
      EXPECT_TRUE(NothingWritten(device));
      if (c.fitLine) {
        EXPECT_NE(result.out.find("## code don't fits into FLASH"), std::string::npos);
      }
      continue;
    }
    if (c.loadFails) {
      EXPECT_EQ(result.status, 4);
      EXPECT_TRUE(device.receivedPackets().empty());
      continue;
    }
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.find("## code don't fits into FLASH"), std::string::npos);
    RecordingWindow window;
    HexFileState state;
    auto image = std::make_unique<TPIC>();
    const std::vector<std::uint8_t> text(c.text.begin(), c.text.end());
    LoadHexText(text, state, *image, window);
    // Last address of the area, inclusive: from 0x0800 that is 0x5800 bytes for target 1 and
    // 0x7800 otherwise.
    const std::uint32_t end = c.target == 1 ? 0x5FFF : 0x7FFF;
    for (std::uint32_t address = 0x0800; address <= end; ++address) {
      // The mask limits the comparison to the low byte of the image entry. ASSERT ends the test at
      // the first mismatch instead of reporting thousands of addresses.
      ASSERT_EQ(device.FlashByte(address), image->Flash[address] & 0xFF) << address;
    }
    EXPECT_TRUE(device.IsSigned());
  }
}

TEST_F(CliFitTest, UploadWarnsOfBytesBelowTheAreaThatAreNotWritten) {
  AddDevice();
  // Picked by position, so the name check below stops the test if the list is reordered.
  const FitCase both = FitCases()[7];
  ASSERT_STREQ(both.name, "BootloaderPlusApplication");
  const CliResult result = Run({"upload", WriteFile("both.hex", both.text)});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.ErrLines(),
            (Lines{"warning: the file sets 4 bytes below 0x0800 (the bootloader's area); they "
                   "are not written",
                   "hint: vantro-cli reset (or upload --reset) starts the new firmware"}));
}

// Verification refuses data beyond the end, but compares a file without application data
// with the area (a blank check), after a warning.
TEST_F(CliFitTest, VerifyRefusesDataBeyondTheEndAndBlankChecksAnEmptyFile) {
  EmulatedDevice& device = AddDevice(Chip::Pic18F4455);
  // Entries 3 and 2 are used by position; a change in the order of FitCases must be carried over
  // here.
  const std::vector<FitCase> cases = FitCases();
  const CliResult beyond = Run({"verify", WriteFile("beyond.hex", cases[3].text)});
  EXPECT_EQ(beyond.status, 4);
  EXPECT_EQ(beyond.ErrLines(),
            Lines{"vantro-cli: emu-1: The HEX file holds data up to 0x7000, beyond the end of the "
                  "PIC18F2455 / 4455 flash (0x5FFF); nothing was compared."});
  EXPECT_TRUE(PacketsWithCommand(device, kReadFlash).size() <= 1u);  // the chip check only

  const CliResult blank = Run({"verify", WriteFile("blank.hex", cases[2].text)});
  EXPECT_EQ(blank.status, 0) << blank.err;
  EXPECT_EQ(blank.ErrLines(),
            Lines{"warning: the file holds no data for the application area (0x0800 to 0x5FFF); "
                  "the area is compared with erased flash"});
}

}  // namespace
}  // namespace vantro::testing
