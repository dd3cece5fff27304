// Raw binary files: read into one, upload and verify one at an address, on both flash sizes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"

namespace vantro::testing {
namespace {

Bytes FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes FlashOf(const EmulatedDevice& device, std::uint32_t first, std::uint32_t last) {
  Bytes bytes;
  for (std::uint32_t a = first; a <= last; ++a)
    bytes.push_back(device.FlashByte(a));
  return bytes;
}

struct ChipCase {
  const char* name;
  Chip chip;
  std::uint8_t version;
  std::uint32_t end;
};

class BinaryFileTest : public CliBusTest, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(BinaryFileTest, ReadThenUploadAtAnAddressThenVerifyRoundTrips) {
  const ChipCase& c = GetParam();
  const std::uint32_t areaSize = c.end + 1 - 0x0800;
  EmulatedDevice& source = AddDevice(c.chip, c.version);
  source.ProgramFlash(0x0800, PatternBytes(areaSize, 31));

  // The whole area, and a range, each as its raw bytes.
  const std::string whole = PathOf("whole.bin");
  const CliResult read = Run({"read", whole});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(FileBytes(whole), FlashOf(source, 0x0800, c.end));
  const std::string part = PathOf("part.bin");
  ASSERT_EQ(Run({"read", part, "--range", "0x1000-0x10FF"}).status, 0);
  EXPECT_EQ(FileBytes(part), FlashOf(source, 0x1000, 0x10FF));

  // The range onto a blank chip, at the address it came from: nothing else of the area holds
  // data, and it verifies there but not at the default address.
  const Bytes sourceArea = FlashOf(source, 0x0800, c.end);
  devices.clear();
  EmulatedDevice& target = AddDevice(c.chip, c.version);
  const CliResult upload = Run({"upload", part, "--address", "0x1000"});
  ASSERT_EQ(upload.status, 0) << upload.err;
  EXPECT_EQ(upload.OutLines().front(), "-- binary file part.bin: 256 bytes at 0x1000-0x10FF");
  EXPECT_EQ(upload.OutLines().back(), "then press the \"RESET\" button");
  EXPECT_TRUE(target.IsSigned());
  EXPECT_EQ(FlashOf(target, 0x1000, 0x10FF), FileBytes(part));
  EXPECT_EQ(FlashOf(target, 0x0800, 0x0FFF), Bytes(0x0800, 0xFF));
  EXPECT_EQ(FlashOf(target, 0x1100, c.end), Bytes(c.end - 0x10FF, 0xFF));
  const CliResult verified = Run({"verify", part, "--address=0x1000"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(
      verified.OutLines().back(),
      "-- 0x0800-" + std::string(c.end == 0x7FFF ? "0x7FFF" : "0x5FFF") + ": no byte differs");
  EXPECT_EQ(Run({"verify", part}).status, 1);

  // The whole area at the default address: the target is the source again.
  ASSERT_EQ(Run({"upload", whole}).status, 0);
  EXPECT_EQ(FlashOf(target, 0x0800, c.end), sourceArea);
  EXPECT_EQ(Run({"verify", whole}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Chips, BinaryFileTest,
                         ::testing::Values(ChipCase{"Pic18F4550", Chip::Pic18F4550, 4, 0x7FFF},
                                           ChipCase{"Pic18F4455", Chip::Pic18F4455, 5, 0x5FFF}),
                         [](const ::testing::TestParamInfo<ChipCase>& p) { return p.param.name; });

class CliBinaryTest : public CliBusTest {};

TEST_F(CliBinaryTest, TheUploadsFitRulesHoldForABinary) {
  EmulatedDevice& small = AddDevice(Chip::Pic18F4455, 5);
  // The large chip's whole area does not fit the small one: refused before any packet.
  const std::string large = WriteFile("large.bin", std::string(0x7800, '\x5A'));
  const CliResult tooLarge = Run({"upload", large});
  EXPECT_EQ(tooLarge.status, 4);
  EXPECT_EQ(tooLarge.ErrLines().back(),
            "vantro-cli: emu-1: The binary file holds data up to 0x7FFF, beyond the end of the "
            "PIC18F2455 / 4455 flash (0x5FFF); nothing was written.");
  EXPECT_EQ(tooLarge.OutLines().back(), "## code don't fits into FLASH");
  // Bytes of 0xFF beyond the end fit, as in a HEX file.
  std::string padded(0x7800, '\xFF');
  padded[0] = '\x11';
  ASSERT_EQ(Run({"upload", WriteFile("padded.bin", padded)}).status, 0);
  EXPECT_EQ(small.FlashByte(0x0800), 0x11);
  // Nothing for the application area: bytes below it only, or none at all.
  small.ClearRecording();
  const std::string boot = WriteFile("boot.bin", std::string(0x0100, '\x22'));
  EXPECT_EQ(Run({"upload", boot, "--address", "0x0"}).status, 4);
  EXPECT_EQ(Run({"upload", WriteFile("empty.bin", "")}).status, 4);
  EXPECT_TRUE(PacketsWithCommand(small, kEraseFlash).empty());
}

TEST_F(CliBinaryTest, FormatOverridesTheNameAndAddressIsOnlyForABinary) {
  EmulatedDevice& device = AddDevice();
  device.ProgramFlash(0x0800, PatternBytes(16, 5));
  // --format hex writes Intel HEX whatever the name says; --format bin a binary.
  const std::string hexNamedBin = PathOf("really-hex.bin");
  ASSERT_EQ(Run({"read", hexNamedBin, "--format", "hex", "--range", "0x0800-0x080F"}).status, 0);
  const Bytes hexText = FileBytes(hexNamedBin);
  EXPECT_EQ(std::string(hexText.begin(), hexText.begin() + 9), ":10080000");
  const std::string dat = PathOf("flash.dat");
  ASSERT_EQ(Run({"read", dat, "--format=bin", "--range", "0x0800-0x080F"}).status, 0);
  EXPECT_EQ(FileBytes(dat), PatternBytes(16, 5));
  // The upper-case name is a binary too, and the HEX-named one loads as HEX when told.
  const std::string upper = WriteFile("APP.BIN", std::string(16, '\x42'));
  ASSERT_EQ(Run({"upload", upper}).status, 0);
  EXPECT_EQ(device.FlashByte(0x080F), 0x42);
  ASSERT_EQ(Run({"upload", hexNamedBin, "--format", "hex"}).status, 0);
  EXPECT_EQ(device.FlashByte(0x080F), PatternBytes(16, 5)[15]);

  device.ClearRecording();
  const std::string hex = WriteFile("app.hex", SampleFirmware().HexText());
  const CliResult refused = Run({"upload", hex, "--address", "0x1000"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.ErrLines(),
            Lines{"vantro-cli: --address places a raw binary; " + hex +
                  " is read as Intel HEX, whose records carry their addresses (a binary: "
                  "--format bin). See vantro-cli help upload."});
  EXPECT_EQ(Run({"verify", upper, "--format", "hex", "--address", "0x1000"}).status, 2);
  EXPECT_EQ(Run({"upload", upper, "--address", "0x8000"}).status, 2);
  EXPECT_EQ(Run({"upload", upper, "--format", "elf"}).status, 2);
  EXPECT_TRUE(NoPacketSent());
}

}  // namespace
}  // namespace vantro::testing
