// vantro-cli -v and --trace: a detection shows its two exchanges with their exact bytes, on
// standard error also with --quiet, with the place in front under --all and never glued to the
// progress bar; the trace file holds every call after its header. And the traces of
// tests/traces replayed: each run of the program sends exactly the recorded packets and ends as
// the recorded one did; a changed HEX file fails the replay at its first differing write.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/json_text.h"
#include "rigs/replay/trace_library.h"
#include "tests/cli/cli_fixture.h"
#include "tests/support/run_paths.h"
#include "tests/support/text_file.h"

namespace vantro::testing {
namespace {

const std::string kDetectLines[] = {
    "0.000000 s  ReadVersion  out 00  in 00 02 04 01  code 1  2.000 ms",
    "0.002000 s  ReadFlash 0x3FFFFE  out 01 02 fe ff 3f  in 01 02 fe ff 3f 07 12  code 1  2.000 ms",
};

const std::string kDetectRecords =
    R"({"t_us":0,"us":0,"call":"DevicePlaces","device":"vid_04d8&pid_ff0b","places":["emu-1"]}
{"t_us":0,"us":0,"call":"MPUSBGetDLLVersion","result":16777216}
{"t_us":0,"us":0,"call":"MPUSBGetDeviceCount","device":"vid_04d8&pid_ff0b","result":1}
{"t_us":0,"us":0,"call":"MPUSBOpen","instance":0,"device":"vid_04d8&pid_ff0b","endpoint":"\\MCHP_EP1","direction":"out","result":1}
{"t_us":0,"us":0,"call":"MPUSBOpen","instance":0,"device":"vid_04d8&pid_ff0b","endpoint":"\\MCHP_EP1","direction":"in","result":2}
{"t_us":0,"us":1000,"call":"MPUSBWrite","pipe":1,"length":1,"timeout_ms":100,"out":"00","result":1,"sent":1}
{"t_us":1000,"us":1000,"call":"MPUSBRead","pipe":2,"length":4,"timeout_ms":1000,"result":1,"read":4,"in":"00020401"}
{"t_us":2000,"us":0,"call":"MPUSBClose","pipe":1,"result":true}
{"t_us":2000,"us":0,"call":"MPUSBClose","pipe":2,"result":true}
{"t_us":2000,"us":0,"call":"MPUSBOpen","instance":0,"device":"vid_04d8&pid_ff0b","endpoint":"\\MCHP_EP1","direction":"out","result":3}
{"t_us":2000,"us":0,"call":"MPUSBOpen","instance":0,"device":"vid_04d8&pid_ff0b","endpoint":"\\MCHP_EP1","direction":"in","result":4}
{"t_us":2000,"us":1000,"call":"MPUSBWrite","pipe":3,"length":5,"timeout_ms":100,"out":"0102feff3f","result":1,"sent":5}
{"t_us":3000,"us":1000,"call":"MPUSBRead","pipe":4,"length":7,"timeout_ms":1000,"result":1,"read":7,"in":"0102feff3f0712"}
{"t_us":4000,"us":0,"call":"MPUSBClose","pipe":3,"result":true}
{"t_us":4000,"us":0,"call":"MPUSBClose","pipe":4,"result":true}
{"t_us":4000,"us":0,"call":"EndOperation"}
)";

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CliTraceTest : public CliBusTest {};

TEST_F(CliTraceTest, VerboseShowsEachExchangeOfADetectionWithItsBytesAlsoWhenQuiet) {
  AddDevice();
  const CliResult plain = Run({"detect"});
  const CliResult verbose = Run({"-v", "detect"});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_EQ(verbose.ErrLines(), (Lines{kDetectLines[0], kDetectLines[1]}));
  // The log lines stay as they are.
  EXPECT_EQ(verbose.out, plain.out);

  const CliResult quiet = Run({"--quiet", "--verbose", "detect"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.ErrLines(), (Lines{kDetectLines[0], kDetectLines[1]}));
}

// The header holds the command line; a file name may hold any byte but '/' and NUL, and JSON
// holds only UTF-8, so a byte that starts no UTF-8 sequence stands there as U+FFFD.
TEST_F(CliTraceTest, TheTraceOfADetectionHoldsEveryCallAfterItsHeader) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"detect.jsonl", "detect.jsonl"},
#ifndef _WIN32  // Windows's names are UTF-16: no name of invalid UTF-8 reaches the program
      {"detect-\xFF.jsonl", "detect-\xEF\xBF\xBD.jsonl"},
#endif
  };
  AddDevice();
  for (const auto& each : cases) {
    const std::string trace = PathOf(each.name);
    const CliResult result = Run({"--trace", trace, "detect"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const std::string shown = PathOf(each.shown);
    const std::string header =
        R"({"vantro_trace":1,"program":"vantro-cli 3.5","command_line":["vantro-cli","--trace",)" +
        JsonString(shown) + R"(,"detect"],"clock":"device"})";
    EXPECT_EQ(ReadText(trace), header + "\n" + kDetectRecords);
    std::string error;
    const std::optional<Trace> read = ReadTraceFile(trace, error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->header.commandLine,
              (std::vector<std::string>{"vantro-cli", "--trace", shown, "detect"}));
  }
}

TEST_F(CliTraceTest, UnderAllEachDevicesExchangesCarryItsPlace) {
  AddDevice();
  AddDevice(Chip::Pic18F4455, 5);
  const CliResult result = Run({"--all", "-v", "detect"});
  EXPECT_EQ(result.status, 0) << result.err;
  Lines first;
  Lines second;
  for (const std::string& line : result.ErrLines()) {
    if (line.rfind("[emu-1] ", 0) == 0)
      first.push_back(line.substr(8));
    else if (line.rfind("[emu-2] ", 0) == 0)
      second.push_back(line.substr(8));
    else
      ADD_FAILURE() << "a line without its place: " << line;
  }
  EXPECT_EQ(first, (Lines{kDetectLines[0], kDetectLines[1]}));
  EXPECT_EQ(second,
            (Lines{"0.000000 s  ReadVersion  out 00  in 00 02 05 01  code 1  2.000 ms",
                   "0.002000 s  ReadFlash 0x3FFFFE  out 01 02 fe ff 3f  in 01 02 fe ff 3f 27 12  "
                   "code 1  2.000 ms"}));
}

TEST_F(CliTraceTest, AnExchangeLineNeverSharesTheTerminalLineWithTheProgressBar) {
  AddDevice();
  Firmware firmware;
  firmware.Fill(0x0800, PatternBytes(0x40, 3));
  const std::string file = WriteFile("app.hex", firmware.HexText());
  // Every reading of the clock is 8.3 s on: the bar is drawn at every update.
  const CliResult result = RunCliWith(
      {"-v", "upload", file}, [this] { return BorrowDevices({devices.front().get()}); }, nullptr,
      true, EightPointThreeSecondsPerReading);
  EXPECT_EQ(result.status, 0) << result.err;
  std::size_t exchanges = 0;
  std::size_t afterBar = 0;
  for (const std::string& line : result.ErrLines()) {
    if (line.find("  out ") == std::string::npos)
      continue;
    const std::size_t at = line.find(" s  ");
    if (at == std::string::npos)
      continue;
    ++exchanges;
    const std::size_t bar = line.rfind('\r');
    if (bar == std::string::npos)
      continue;
    ++afterBar;
    // The bar made room: its line was cleared before the exchange's line began.
    EXPECT_EQ(line.substr(bar, 4), "\r\x1b[K") << line;
    EXPECT_EQ(line.find_first_not_of("0123456789.", bar + 4), at) << line;
  }
  // The version query and the chip check, 480 erases, 4 writes, the probe of long reads (5
  // reads), 521 reads of 59 bytes and the 136 16-byte reads of their checks, the signature.
  EXPECT_EQ(exchanges, 2u + 480 + 4 + 5 + 521 + 136 + 1);
  EXPECT_GT(afterBar, 0u) << result.err;
}

TEST_F(CliTraceTest, ATraceThatCannotBeWrittenFailsBeforeAnyPacket) {
  AddDevice();
  const CliResult result = Run({"--trace", PathOf("no-such-folder/t.jsonl"), "detect"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.ErrLines(),
            Lines{"vantro-cli: cannot write the trace " + PathOf("no-such-folder/t.jsonl") +
                  ": No such file or directory"});
  EXPECT_TRUE(NoPacketSent());
}

Trace LoadTrace(const std::string& name) {
  std::string error;
  std::optional<Trace> trace = ReadTraceFile(std::string(VANTRO_TRACES_DIR) + "/" + name, error);
  if (!trace)
    throw std::runtime_error(error);
  return *trace;
}

// The trace's own command, without the program's name and the --trace option; file names
// relative to the top of the source tree, as the recording ran there.
std::vector<std::string> RecordedArguments(const Trace& trace) {
  std::vector<std::string> arguments;
  const std::vector<std::string>& line = trace.header.commandLine;
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] == "--trace") {
      ++i;
      continue;
    }
    const std::string inSource = std::string(VANTRO_SOURCE_DIR) + "/" + line[i];
    arguments.push_back(std::filesystem::exists(inSource) ? inSource : line[i]);
  }
  return arguments;
}

bool Contains(const Lines& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

TEST(CliReplay, EveryStoredTraceReplaysToTheEndAsItWasRecorded) {
  const struct {
    const char* trace;
    int status;
    const char* outLine;  // a line of standard output, or of standard error when errLine
    bool errLine;
    // A trace of a real board is never recorded anew: one recorded while the terminal read
    // back 16 bytes at a time replays with those reads.
    bool shortReads = false;
  } cases[] = {
      {"detect-4550.jsonl", 0, "-- chip: PIC18F4550", false},
      {"upload-blink-demo.jsonl", 0, "OK", false},
      {"upload-stalled-read.jsonl", 1, "Error Code :31", true},
      {"upload-device-leaves.jsonl", 1,
       "vantro-cli: emu-1: 30720 bytes not verified; the firmware is not signed", true},
      {"activate-late-reply.jsonl", 0, "Error Code :121", true},
      {"read-short-reply.jsonl", 1,
       "vantro-cli: emu-1: no complete reply to the read at 0x0900; no file written", true},
      {"guest-upload-blink-demo.jsonl", 0, "OK", false},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.trace);
    const Trace trace = LoadTrace(each.trace);
    std::vector<std::string> arguments = RecordedArguments(trace);
    if (each.shortReads) {
      arguments.push_back("--read-size");
      arguments.push_back("16");
    }
    const Replayed replayed = Replay(trace, arguments);
    EXPECT_EQ(replayed.difference, std::nullopt);
    EXPECT_EQ(replayed.callsLeft, 0u);
    EXPECT_EQ(replayed.result.status, each.status) << replayed.result.err;
    const Lines lines = each.errLine ? replayed.result.ErrLines() : replayed.result.OutLines();
    EXPECT_TRUE(Contains(lines, each.outLine)) << replayed.result.out << replayed.result.err;
  }
}

TEST_F(CliTraceTest, AChangedHexFileFailsTheReplayAtItsFirstDifferingWrite) {
  // The record of 0x0900 with its first data byte changed (0x56 to 0x57) and its checksum
  // fixed; every other line as in the sample.
  std::string text = ReadText(VANTRO_SAMPLE_HEX);
  const std::string original = ":1009000056616E74726F20626C696E6B2064656DE7";
  const std::size_t at = text.find(original);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, original.size(), ":1009000057616E74726F20626C696E6B2064656DE6");
  const std::string changed = WriteFile("changed.hex", text);

  const Trace trace = LoadTrace("upload-blink-demo.jsonl");
  const Replayed replayed = Replay(trace, {"upload", changed, "--reset"});
  EXPECT_EQ(replayed.difference,
            "exchange 20 (WriteFlash 0x000900, trace line 121): byte 5 is 0x57, the trace has "
            "0x56");
  // The write failed: the upload stopped talking to the device and signed nothing.
  EXPECT_EQ(replayed.result.status, 1);
  EXPECT_TRUE(Contains(replayed.result.ErrLines(), "Error Code :31")) << replayed.result.err;
  EXPECT_FALSE(Contains(replayed.result.OutLines(), "OK"));
}

}  // namespace
}  // namespace vantro::testing
