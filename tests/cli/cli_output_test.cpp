// What vantro-cli writes for people and for programs: the progress in each of its forms, the
// JSON object's result and warnings, the tidied log, the hint after an upload, and the device
// time only where the emulated device was talked to.
#include <gtest/gtest.h>

#include <regex>

#include "tests/cli/cli_fixture.h"
#include "tests/support/run_paths.h"

namespace vantro::testing {
namespace {

// Checks the two output streams apart: a command's log and its JSON object on standard output;
// progress, hints and reasons for a failure on standard error. A test prepares the fixture first
// (devices, terminal flags, clock), then calls Run, then picks lines out of the result, with
// ProgressLines as the filter for progress. Two kinds of device appear: those from AddDevice,
// which stay on the bus between the runs of a test, and the one that --emulated makes, which is
// new at each run unless --emulated-state keeps it.
class CliOutputTest : public CliBusTest {
 protected:
  std::string FirmwareFile() { return WriteFile("app.hex", SampleFirmware().HexText()); }
};

// The lines of standard error that report progress.
Lines ProgressLines(const CliResult& result, const std::string& prefix = "") {
  Lines lines;
  for (const std::string& line : result.ErrLines()) {
    // The prefix must open the line: with the default, lines marked [emu-1] are left out, and with
    // a place given only that device's lines are taken.
    if (line.starts_with(prefix + "erasing and writing ") ||
        line.starts_with(prefix + "verifying ") || line.starts_with(prefix + "reading ") ||
        line.starts_with(prefix + "{\"progress\""))
      lines.push_back(line);
  }
  return lines;
}

TEST_F(CliOutputTest, ProgressLinesForALogGoPerPhaseAndTenPercent) {
  AddDevice();
  const CliResult result = Run({"--progress=lines", "upload", FirmwareFile()});
  ASSERT_EQ(result.status, 0) << result.err;
  const Lines lines = ProgressLines(result);
  // Two phases of 11 lines each, from 0 to 100 in tens. The total of 30720 bytes is 0x7800, the
  // application area from 0x0800 to 0x7FFF.
  ASSERT_EQ(lines.size(), 22u) << result.err;
  const std::regex shape(
      "(erasing and writing|verifying) (0|[1-9]0|100) % \\(([0-9]+) of 30720 bytes, [0-9]+\\.[0-9] "
      "s(, [0-9]+\\.[0-9] s left)?\\)");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, shape)) << lines[i];
    EXPECT_EQ(match[1], i < 11 ? "erasing and writing" : "verifying") << lines[i];
    EXPECT_EQ(std::stoi(match[2]), static_cast<int>(i % 11) * 10) << lines[i];
    // The time left of the whole upload, once some of it is done.
    EXPECT_EQ(match[4].matched, i > 0) << lines[i];
  }
  EXPECT_EQ(lines.front().substr(0, 41), "erasing and writing 0 % (0 of 30720 bytes");
  EXPECT_EQ(lines.back().substr(0, 38), "verifying 100 % (30720 of 30720 bytes,");
  // A carriage return belongs to the redrawn bar and must not get into a log.
  EXPECT_EQ(result.err.find('\r'), std::string::npos);

  // A read names its phase; none is the default off a terminal.
  EXPECT_EQ(
      ProgressLines(Run({"--progress=lines", "read", PathOf("out.hex")})).front().substr(0, 30),
      "reading 0 % (0 of 30720 bytes,");
  EXPECT_TRUE(ProgressLines(Run({"upload", FirmwareFile()})).empty());
  EXPECT_TRUE(ProgressLines(Run({"--progress=none", "upload", FirmwareFile()})).empty());
}

TEST_F(CliOutputTest, ProgressAsJsonLinesWithJson) {
  AddDevice();
  const CliResult result = Run({"--json", "--progress=lines", "verify", FirmwareFile()});
  const Lines lines = ProgressLines(result);
  // One phase, hence 11 lines. The status is not asserted: this chip was never loaded, so the
  // verification finds differences, yet it still reports its progress up to 100 %.
  ASSERT_EQ(lines.size(), 11u) << result.err;
  const std::regex shape(
      "\\{\"progress\":\\{\"phase\":\"verifying\",\"percent\":([0-9]+),\"bytes_done\":([0-9]+),"
      "\"bytes_total\":30720,\"seconds\":[0-9]+\\.[0-9]{3}(,\"seconds_left\":[0-9]+\\.[0-9]{3})?\\}"
      "\\}");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, shape)) << lines[i];
    EXPECT_EQ(std::stoi(match[1]), static_cast<int>(i) * 10);
    EXPECT_EQ(match[3].matched, i > 0) << lines[i];
  }
  // Standard output holds the one object of the device.
  ASSERT_EQ(result.OutLines().size(), 1u) << result.out;
}

TEST_F(CliOutputTest, AllTakesLinesWithThePlaceAndRefusesTheBar) {
  AddDevice();
  AddDevice();
  const CliResult bar = Run({"--all", "--progress=bar", "upload", FirmwareFile()});
  EXPECT_EQ(bar.status, 2);
  EXPECT_NE(bar.err.find("--progress=bar cannot be had with --all"), std::string::npos) << bar.err;
  // Checked before the second run, whose packets would make it fail; the refused bar must not have
  // touched either device.
  EXPECT_TRUE(NoPacketSent());

  const CliResult lines = Run({"--all", "--progress=lines", "upload", FirmwareFile()});
  ASSERT_EQ(lines.status, 0) << lines.err;
  EXPECT_EQ(ProgressLines(lines, "[emu-1] ").size(), 22u);
  EXPECT_EQ(ProgressLines(lines, "[emu-2] ").size(), 22u);
}

TEST_F(CliOutputTest, TheBarOnATerminalFitsItsWidth) {
  for (const std::size_t width : {40u, 80u, 200u}) {
    SCOPED_TRACE(width);
    devices.clear();
    AddDevice();
    // No --progress is given: on a terminal the bar is the default, and the width set here limits
    // it.
    errIsTerminal = true;
    terminalWidth = width;
    const CliResult result = Run({"upload", FirmwareFile()});
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_NE(result.err.find('\r'), std::string::npos);
    bool sawVerifying = false;
    std::size_t start = 0;
    // Takes the redraws one at a time: each runs from a carriage return to the terminal's sequence
    // for erasing to the end of the line. Moving start to that sequence puts it past the return
    // just found; otherwise the loop would find the same one again and not end.
    while ((start = result.err.find('\r', start)) != std::string::npos) {
      const std::size_t erase = result.err.find("\x1b[K", start);
      ASSERT_NE(erase, std::string::npos);
      const std::string redraw = result.err.substr(start + 1, erase - start - 1);
      // Less than the width, not equal to it: a line that fills the last column may wrap, and the
      // next carriage return would then go back only to the start of the second row, leaving the
      // first behind.
      EXPECT_LT(redraw.size(), width) << redraw;
      EXPECT_EQ(redraw.find('\n'), std::string::npos);
      sawVerifying = sawVerifying || redraw.starts_with("verifying");
      start = erase;
    }
    EXPECT_TRUE(sawVerifying);
  }
}

TEST_F(CliOutputTest, JsonAlwaysHasResultAndWarnings) {
  AddDevice();
  // Data below the application area: a warning, which the object carries.
  const Firmware firmware = SampleFirmware();
  // The added record sets two bytes, 12 and 34, at 0x0700, under the area's start at 0x0800. Its
  // checksum is B1 because 02 + 07 + 12 + 34 is 4F in hexadecimal, and 4F + B1 ends in 00. With a
  // wrong one this would be a broken file and no test of the warning.
  const std::string below = WriteFile("below.hex", ":020700001234B1\n" + firmware.HexText());
  const CliResult warned = Run({"--json", "upload", below});
  ASSERT_EQ(warned.OutLines().size(), 1u) << warned.out;
  const auto object = ParseFlatJsonObject(warned.OutLines()[0]);
  ASSERT_TRUE(object) << warned.out;
  EXPECT_EQ(object->values.at("result"), "ok");
  EXPECT_NE(object->values.at("warnings").find("warning: the file sets 2 bytes below"),
            std::string::npos)
      << object->values.at("warnings");

  const CliResult missing = Run({"--json", "verify", PathOf("none.hex")});
  const auto failed = ParseFlatJsonObject(missing.OutLines().at(0));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->values.at("result"), "failed");
  EXPECT_EQ(failed->values.at("warnings"), "[]");
}

TEST_F(CliOutputTest, AFailedVerifyUnderQuietSaysHowManyBytesDiffer) {
  AddDevice();
  const CliResult result = Run({"--quiet", "verify", FirmwareFile()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // The whole text must fit the pattern, so this also proves that the message is a single line.
  // The count is left open, and at least one address is required.
  const std::regex shape("vantro-cli: [0-9]+ bytes differ, first at( 0x[0-9A-F]{4})+\n");
  EXPECT_TRUE(std::regex_match(result.err, shape)) << result.err;
}

TEST_F(CliOutputTest, TheLogHasNoLeadingEmptyLineNorLinesOfSpaces) {
  AddDevice();
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"upload", FirmwareFile()}, {"detect"}, {"reset"}}) {
    SCOPED_TRACE(arguments.front());
    const CliResult result = Run(arguments);
    ASSERT_FALSE(result.out.empty());
    EXPECT_NE(result.out.front(), '\n') << result.out;
    for (const std::string& line : result.OutLines())
      EXPECT_TRUE(line.empty() || line.find_first_not_of(' ') != std::string::npos) << result.out;
  }
}

TEST_F(CliOutputTest, AfterAnUploadAHintSaysHowToStartTheFirmware) {
  AddDevice();
  const std::string hint = "hint: vantro-cli reset (or upload --reset) starts the new firmware";
  const CliResult plain = Run({"upload", FirmwareFile()});
  ASSERT_EQ(plain.status, 0);
  ASSERT_FALSE(plain.ErrLines().empty());
  EXPECT_EQ(plain.ErrLines().back(), hint);
  EXPECT_TRUE(plain.out.ends_with("then press the \"RESET\" button\n"));
  // --reset last: the device then runs the firmware.
  for (const char* option : {"--quiet", "--json", "--reset"}) {
    SCOPED_TRACE(option);
    const CliResult result = Run({"upload", FirmwareFile(), option});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err.find("hint:"), std::string::npos) << result.err;
  }
}

TEST_F(CliOutputTest, AFailedVerifyOfAFreshEmulatedChipSaysWhyAndWhatKeepsTheChip) {
  const std::string hint =
      "hint: an emulated chip is new (blank, in its bootloader) at every start; keep it between "
      "commands with --emulated-state DIR";
  const CliResult fresh = Run({"--emulated", "verify", FirmwareFile()});
  EXPECT_EQ(fresh.status, 1);
  const Lines err = fresh.ErrLines();
  ASSERT_EQ(err.size(), 3u) << fresh.err;
  // The reason for the status on standard error, without --quiet too.
  const std::regex shape("vantro-cli: [0-9]+ bytes differ, first at( 0x[0-9A-F]{4})+");
  EXPECT_TRUE(std::regex_match(err[0], shape)) << err[0];
  EXPECT_EQ(err[1].rfind("device time: ", 0), 0u) << err[1];
  EXPECT_EQ(err[2], hint);
  // A chip kept between commands is not new: no hint where the differences are real.
  const std::string state = PathOf("chips");
  ASSERT_EQ(Run({"--emulated", "--emulated-state", state, "upload", FirmwareFile()}).status, 0);
  const CliResult kept = Run({"--emulated", "--emulated-state", state, "verify", FirmwareFile()});
  EXPECT_EQ(kept.status, 0) << kept.err;
  // Erasing the kept chip makes the same file differ for a real reason, so the verification below
  // fails on a chip that is not new.
  const CliResult blank = Run({"--emulated", "--emulated-state", state, "erase"});
  ASSERT_EQ(blank.status, 0) << blank.err;
  const CliResult differs =
      Run({"--emulated", "--emulated-state", state, "verify", FirmwareFile()});
  EXPECT_EQ(differs.status, 1);
  EXPECT_EQ(differs.err.find("hint:"), std::string::npos) << differs.err;
  // --quiet keeps the reason and drops the hint.
  const CliResult quiet = Run({"--emulated", "--quiet", "verify", FirmwareFile()});
  EXPECT_EQ(quiet.ErrLines().size(), 1u) << quiet.err;
}

TEST_F(CliOutputTest, ResetWithoutWaitingSaysNothingOfTheDevicesReturn) {
  AddDevice();
  const CliResult result = Run({"reset", "--wait", "0"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.OutLines().back(), "-- emu-1: reset; not waiting for the device (--wait 0)");
}

TEST_F(CliOutputTest, TraceAndLogThatCannotBeOpenedFailAlikeBeforeAnyPacket) {
  AddDevice();
  // The folder does not exist, so opening a file in it fails. Both options get the same path,
  // which leaves the wording as the only difference between the cases.
  const std::string missing = PathOf("no-such-folder/file");
  const struct {
    std::vector<std::string> arguments;
    std::string err;
  } cases[] = {
      {{"--trace", missing, "detect"},
       "vantro-cli: cannot write the trace " + missing + ": No such file or directory\n"},
      {{"--log", missing, "detect"},
       "vantro-cli: cannot open the log " + missing + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const CliResult result = Run(c.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_TRUE(NoPacketSent());
}

TEST_F(CliOutputTest, DeviceTimeOnlyAfterACommandThatSentAFlashPacket) {
  // These commands exchange packets with the chip without erasing or writing flash, so the time
  // report depends on the kind of packet, not on whether there was traffic.
  for (const char* command : {"detect", "reset", "activate"}) {
    SCOPED_TRACE(command);
    const CliResult result = Run({"--emulated", command});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("device time"), std::string::npos) << result.err;
  }
  const CliResult erased = Run({"--emulated", "erase"});
  EXPECT_EQ(erased.ErrLines().back().rfind("device time: ", 0), 0u) << erased.err;
  // The file does not fit the chip that detection found: refused after the detection's
  // exchanges, before any flash packet.
  const std::string large = WriteFile("large.hex", ":01600000009F\n:00000001FF\n");
  // The file holds one byte at 0x6000. The 4455 has 24 KiB of flash, up to 0x5FFF, so the byte
  // lies just beyond it, while the 32 KiB of a 4550 would have room for it.
  const CliResult misfit = Run({"--emulated=4455", "upload", large});
  EXPECT_EQ(misfit.status, 4) << misfit.err;
  EXPECT_EQ(misfit.err.find("device time"), std::string::npos) << misfit.err;
}

TEST_F(CliOutputTest, DeviceTimeOnlyWhenTheEmulatedDeviceWasTalkedTo) {
  const CliResult uploaded = Run({"--emulated", "upload", FirmwareFile()});
  ASSERT_EQ(uploaded.status, 0) << uploaded.err;
  EXPECT_NE(uploaded.err.find("device time: "), std::string::npos) << uploaded.err;
  // The file is refused before a packet goes out.
  const std::string broken = WriteFile("broken.hex", ":0000000FF\n");
  // Nine digits after the colon cannot form whole bytes, so the file is already refused when it is
  // read.
  const CliResult refused = Run({"--emulated", "upload", broken});
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.err.find("device time"), std::string::npos) << refused.err;
}

// The time left that an upload's progress says, against the device time that was actually left
// then, on the emulated device's clock: within 15 % of it from 10 % of the transfer on, for a
// full image (every block written) and the sample (most blocks blank, only erased), in both
// read sizes (59-byte reads with their probe, or 16-byte reads).
TEST_F(CliOutputTest, TheTimeLeftIsWithinFifteenPercentOfTheTimeActuallyLeft) {
  Firmware full;
  full.Fill(0x0800, PatternBytes(0x7800, 9));
  const std::string fullFile = WriteFile("full.hex", full.HexText());
  const std::regex shape(
      "\\{\"progress\":\\{\"phase\":\"(erasing and writing|verifying)\",\"percent\":([0-9]+),"
      "\"bytes_done\":[0-9]+,\"bytes_total\":30720,\"seconds\":([0-9.]+)"
      "(,\"seconds_left\":([0-9.]+))?\\}\\}");
  for (const std::string& file : {fullFile, std::string(VANTRO_SAMPLE_HEX)}) {
    for (const char* readSize : {"16", "59"}) {
      SCOPED_TRACE(file + " --read-size " + readSize);
      devices.clear();
      EmulatedDevice& device = AddDevice();
      // Progress then measures the emulated chip's time and not the computer's, so the figures do
      // not depend on how fast the test runs. The lambda holds a reference to this round's device,
      // so it must be set again after devices.clear() and before Run.
      clock = [&device] {
        return std::chrono::steady_clock::time_point{} +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   device.clock().Now());
      };
      const CliResult result =
          Run({"--json", "--progress=lines", "upload", "--read-size", readSize, file});
      ASSERT_EQ(result.status, 0) << result.err;
      // Each line's time from the transfer's start: the writing's end line says how long it
      // took, the verification's end line the rest.
      struct Point {
        double at;
        std::optional<double> left;
        std::string line;
      };
      std::vector<Point> points;
      double writing = 0;
      for (const std::string& line : ProgressLines(result)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        const bool verifying = match[1] == "verifying";
        const double seconds = std::stod(match[3]);
        if (!verifying && match[2] == "100")
          writing = seconds;
        // The seconds start again at 0 with the verification, so the length of the writing is
        // added: if the writing took 8 s, a verifying line at 1.5 s counts as 9.5 s. This relies
        // on the writing's 100 % line coming first.
        points.push_back(
            {(verifying ? writing : 0) + seconds,
             match[4].matched ? std::optional<double>(std::stod(match[5])) : std::nullopt, line});
      }
      ASSERT_EQ(points.size(), 22u) << result.err;
      const double transfer = points.back().at;
      ASSERT_GT(transfer, 1.0);
      std::size_t checked = 0;
      for (const Point& point : points) {
        if (point.at < 0.1 * transfer)
          continue;
        // With a transfer of 10 s, a line at 4 s has 6 s left and may be off by 0.901 s. On the
        // last line nothing is left, so only the thousandth remains as tolerance.
        const double actuallyLeft = transfer - point.at;
        ASSERT_TRUE(point.left) << point.line;
        // The lines give a thousandth of a second.
        EXPECT_NEAR(*point.left, actuallyLeft, 0.15 * actuallyLeft + 0.001)
            << point.line << " at " << point.at << " s of " << transfer << " s";
        ++checked;
      }
      // Guards against passing on too few checks, should many of the 22 lines fall in the first
      // tenth, which is skipped.
      EXPECT_GE(checked, 15u);
    }
  }
}

}  // namespace
}  // namespace vantro::testing
