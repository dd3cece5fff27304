// info FILE (what a file holds, without a device) and "-" for standard input and output.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/platform.h"
#include "core/sha256.h"
#include "tests/cli/cli_fixture.h"
#include "tests/support/scratch_file.h"

namespace vantro::testing {
namespace {

// Checks what info tells of a firmware file, and how "-" stands for standard input or output in
// info, upload, verify and read. The info tests on named files go through the fixture's Run. The
// tests of "-" go through RunWithInput, which puts the input into a file, opens it and calls the
// program with that descriptor, then hands back the status and both captured outputs. The text and
// JSON expectations of info both follow from kSmallFirmware, so a change to its records changes
// both tests.
class CliStreamsInfoTest : public CliBusTest {
 protected:
  // The program over --emulated devices with standard input read from the file.
  CliResult RunWithInput(const std::vector<std::string>& arguments, const std::string& input) {
    // Empty input is a file too: the program meets its end at once and does not wait on a
    // terminal.
    const std::string inputFile = WriteFile("standard-input", input);
    std::vector<const char*> argv{"vantro-cli"};
    // The pointers refer to the caller's strings, which outlive the run.
    for (const std::string& argument : arguments)
      argv.push_back(argument.c_str());
    std::FILE* out = ScratchFile();
    std::FILE* err = ScratchFile();
    const int in = platform::OpenFile(inputFile, O_RDONLY | platform::kOpenNotInherited);
    // An ASSERT cannot stand here, as it returns no value from a function that must return a
    // CliResult; after a failed open the run still goes on.
    EXPECT_GE(in, 0);
    cli::CliEnvironment environment;
    environment.out = out;
    environment.err = err;
    environment.in = in;
    // A command line without --emulated, such as info, gets an emulated backend too, so no run
    // from here depends on attached hardware. The devices of AddDevice are not handed to it.
    environment.openBackend = [](const std::optional<cli::EmulatedChoice>& emulated) {
      return cli::MakeEmulatedBackend(emulated.value_or(cli::EmulatedChoice{{{}}}));
    };
    CliResult result;
    result.status = cli::RunCli(static_cast<int>(argv.size()), argv.data(), environment);
    ::close(in);
    // Both texts are taken while the streams are still open.
    result.out = ScratchText(out);
    result.err = ScratchText(err);
    std::fclose(out);
    std::fclose(err);
    return result;
  }
};

// 16 bytes at 0x0800, one byte at 0x5FF0 (the last block of the small chips), a configuration
// byte and two EEPROM bytes.
constexpr const char* kSmallFirmware =
    ":020000040000FA\n"
    ":10080000000102030405060708090A0B0C0D0E0F70\n"
    ":015FF000AA06\n"
    ":020000040030CA\n"
    ":0100000012ED\n"
    ":0200000400F00A\n"
    ":020000001122CB\n"
    ":00000001FF\n";

TEST_F(CliStreamsInfoTest, InfoTellsWhatTheFileHoldsWithoutADevice) {
  const std::string small = WriteFile("small.hex", kSmallFirmware);
  const CliResult result = Run({"info", small});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.OutLines(),
            (Lines{small + ": Intel HEX, " + std::to_string(std::strlen(kSmallFirmware)) + " bytes",
                   "flash: 0x0800-0x5FF0 (17 bytes set), data up to 0x5FF0",
                   "used 64-byte blocks: 2: 0x0800-0x083F, 0x5FC0-0x5FFF",
                   "fits PIC18F2550 / 4550 (0x0800-0x7FFF): yes",
                   "fits PIC18F2455 / 4455 (0x0800-0x5FFF): yes",
                   "EEPROM: 2 bytes, configuration: 1 bytes, ID: 0 bytes (the bootloader writes "
                   "none of them)",
                   "SHA-256: " + Sha256Hex(kSmallFirmware)}));
  EXPECT_TRUE(NoPacketSent());

  // A binary of 0x6000 bytes at 0x0800 reaches beyond the small chips' flash.
  const std::string big = WriteFile("big.bin", std::string(0x6000, '\x5A'));
  const Lines bigLines = Run({"info", big}).OutLines();
  ASSERT_EQ(bigLines.size(), 7u);
  EXPECT_EQ(bigLines[0], big + ": raw binary at 0x0800, 24576 bytes");
  EXPECT_EQ(bigLines[2], "used 64-byte blocks: 384: 0x0800-0x67FF");
  EXPECT_EQ(bigLines[3], "fits PIC18F2550 / 4550 (0x0800-0x7FFF): yes");
  EXPECT_EQ(bigLines[4],
            "fits PIC18F2455 / 4455 (0x0800-0x5FFF): no, data up to 0x67FF, beyond "
            "0x5FFF");

  // Linked without the bootloader's offset: fits neither.
  const std::string low = WriteFile("low.bin", std::string(16, '\x01'));
  // A raw binary carries no addresses: without --address it is placed at 0x0800, as above, while
  // here its 16 bytes fill 0x0000-0x000F.
  const Lines lowLines = Run({"info", low, "--address", "0x0000"}).OutLines();
  // One line more than for the other files: the one on bytes below 0x0800, right after the two
  // "fits" lines.
  ASSERT_EQ(lowLines.size(), 8u);
  EXPECT_EQ(lowLines[3],
            "fits PIC18F2550 / 4550 (0x0800-0x7FFF): no, no data for the "
            "application area from 0x0800");
  EXPECT_EQ(lowLines[5],
            "below 0x0800: 16 bytes in the bootloader's area, which an upload never "
            "writes");
}

TEST_F(CliStreamsInfoTest, InfoAsJsonAndARefusedFile) {
  const std::string small = WriteFile("small.hex", kSmallFirmware);
  const CliResult result = Run({"--json", "info", small});
  ASSERT_EQ(result.OutLines().size(), 1u) << result.out;
  const auto object = ParseFlatJsonObject(result.OutLines()[0]);
  // The values are compared as text, numbers and booleans included.
  ASSERT_TRUE(object) << result.out;
  EXPECT_EQ(object->values.at("command"), "info");
  EXPECT_EQ(object->values.at("status"), "0");
  EXPECT_EQ(object->values.at("sha256"), Sha256Hex(kSmallFirmware));
  EXPECT_EQ(object->values.at("flash_last"), "0x5FF0");
  EXPECT_EQ(object->values.at("used_blocks"), "2");
  EXPECT_EQ(object->values.at("eeprom_bytes"), "2");
  EXPECT_EQ(object->values.at("fits_4550"), "true");
  EXPECT_EQ(object->values.at("fits_4455"), "true");

  const std::string broken =
      WriteFile("broken.hex", ":10080000000102030405060708090A0B0C0D0E0F69\n");
  const CliResult refused = Run({"info", broken});
  EXPECT_EQ(refused.status, 4);
  // rfind from position 0 finds only a match at the very start, so the message must begin with the
  // file and its line.
  EXPECT_EQ(refused.err.rfind("vantro-cli: " + broken + ":1", 0), 0u) << refused.err;
}

TEST_F(CliStreamsInfoTest, DashReadsTheFileFromStandardInput) {
  const std::string hex = SampleFirmware().HexText();
  const CliResult info = RunWithInput({"info", "-"}, hex);
  EXPECT_EQ(info.status, 0) << info.err;
  ASSERT_FALSE(info.OutLines().empty());
  EXPECT_EQ(info.OutLines()[0], "<stdin>: Intel HEX, " + std::to_string(hex.size()) + " bytes");

  const CliResult upload = RunWithInput({"--emulated", "upload", "-"}, hex);
  EXPECT_EQ(upload.status, 0) << upload.err;
  EXPECT_EQ(upload.OutLines().at(0), "HEX-file-name : <stdin>");
  EXPECT_EQ(upload.OutLines().back(), "then press the \"RESET\" button");

  const CliResult empty = RunWithInput({"--emulated", "-q", "verify", "-"}, "");
  EXPECT_EQ(empty.status, 4);
  EXPECT_NE(empty.err.find("<stdin>:1: "), std::string::npos) << empty.err;
}

TEST_F(CliStreamsInfoTest, DashWritesTheReadToStandardOutputAndTheRestToStandardError) {
  const CliResult hex = RunWithInput({"--emulated", "read", "-", "--range", "0x0800-0x080F"}, "");
  EXPECT_EQ(hex.status, 0) << hex.err;
  // Compared whole, since any log line mixed in would spoil the HEX file. The emulated flash reads
  // as erased: the header's 0x18 and sixteen 0xFF bytes sum to 0x08 in the low byte, hence the
  // checksum F8.
  EXPECT_EQ(hex.out, ":10080000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF8\n:00000001FF\n");
  EXPECT_NE(hex.err.find("-- read 0x0800-0x080F (16 bytes) to standard output\n"),
            std::string::npos)
      << hex.err;

  const CliResult binary = RunWithInput(
      {"--emulated", "--json", "read", "-", "--format", "bin", "--range", "0x0800-0x0803"}, "");
  EXPECT_EQ(binary.status, 0) << binary.err;
  // The range includes both ends, so 0x0800-0x0803 gives four raw bytes, with no line end after
  // them.
  EXPECT_EQ(binary.out, std::string(4, '\xFF'));
  // The JSON object went to standard error with everything else.
  EXPECT_NE(binary.err.find("{\"place\":\"emu-1\",\"command\":\"read\",\"status\":0"),
            std::string::npos)
      << binary.err;

  // A usage error with status 2: the reads of several boards cannot share one output stream.
  const CliResult all = RunWithInput({"--emulated", "--all", "read", "-"}, "");
  EXPECT_EQ(all.status, 2);
  EXPECT_EQ(all.err,
            "vantro-cli: --all reads every board into a file of its own; - (standard "
            "output) takes the read of one device. See vantro-cli help read.\n");
}

}  // namespace
}  // namespace vantro::testing
