// --emulated-fault: each kind of fault through the program, what it does to a command (its
// status and the line that tells it), and the mistakes in writing one.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/cli/cli_fixture.h"

namespace vantro::testing {
namespace {

class CliEmulatedFaultTest : public CliBusTest {};

// Compares whole lines: "OK" counts only as a line of its own, and a line that carries the
// "vantro-cli: emu-1: " prefix has to be given with it.
bool HasLine(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(CliEmulatedFaultTest, EachKindFailsTheCommandAsABoardWould) {
  const std::string firmware = WriteFile("firmware.hex", SampleFirmware().HexText());
  // 30720 is 0x7800, the whole application area from 0x0800 to 0x7FFF, so this line stands for an
  // upload that ended with no byte counted as verified. A fault that changes a single byte gives a
  // count of 1 instead.
  const std::string notVerified =
      "vantro-cli: emu-1: 30720 bytes not verified; the firmware is "
      "not signed";
  // The number after the colon limits how often a fault strikes: no-reply@0x0800:1 is used up by
  // one exchange, so a retry gets through, while a bare no-reply lasts and ends in status 3 rather
  // than 1.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string errLine;  // a line of standard error, or with status 0 of standard output
  } cases[] = {
      // The erase of the first block gets no reply: the upload fails, and nothing is signed.
      {"no reply", {"--emulated-fault", "no-reply@0x0800:1", "upload"}, 1, notVerified},
      {"no reply, then a retry",
       {"--emulated-fault", "no-reply@0x0800:1", "upload", "--retry", "1"},
       0,
       "OK"},
      {"every exchange unanswered",
       {"--emulated-fault", "no-reply", "upload"},
       3,
       "vantro-cli: emu-1: the device does not answer: Error Code :121 (on the read)"},
      {"stall", {"--emulated-fault", "stall@0x0800:1", "upload"}, 1, "Error Code :31"},
      {"leave", {"--emulated-fault", "leave@0x1000", "upload"}, 1, notVerified},
      // A long read cut short or changed is caught by its check; 16-byte reads decide.
      {"short long read", {"--emulated-fault", "short@0x0800:1", "upload"}, 0, "OK"},
      {"short 16-byte reads",
       {"--emulated-fault", "short", "upload", "--read-size", "16"},
       1,
       notVerified},
      {"changed long read", {"--emulated-fault", "changed@0x0805:1", "upload"}, 0, "OK"},
      {"changed 16-byte read",
       {"--emulated-fault", "changed@0x0805:1", "upload", "--read-size", "16"},
       1,
       "vantro-cli: emu-1: 1 bytes not verified; the firmware is not signed"},
      {"long reads wrong beyond byte 16", {"--emulated-fault", "long-wrong", "upload"}, 0, "OK"},
  };
  for (const auto& c : cases) {
    // With --emulated, RunCliWith opens the program's own emulated device, so these tests add none
    // to the fixture.
    std::vector<std::string> arguments{"--emulated"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // The path goes right behind "upload" and ahead of the command's options: the retry case runs
    // as --emulated --emulated-fault no-reply@0x0800:1 upload firmware.hex --retry 1. Each case
    // has to contain "upload", since find would otherwise return the end, and one past that is no
    // valid position.
    arguments.insert(std::find(arguments.begin(), arguments.end(), "upload") + 1, firmware);
    const CliResult result = Run(arguments);
    EXPECT_EQ(result.status, c.status) << c.name << "\n" << result.err;
    EXPECT_TRUE(HasLine(c.status == 0 ? result.OutLines() : result.ErrLines(), c.errLine))
        << c.name << "\n"
        << result.out << result.err;
  }
}

TEST_F(CliEmulatedFaultTest, RetryFlashesAgainWhereTheFaultWasSpent) {
  const std::string firmware = WriteFile("firmware.hex", SampleFirmware().HexText());
  // --retry 2 allows two attempts after the first, hence "attempt 1 of 3". The fault is spent in
  // the first, and the message about it stays on standard error although the run ends with status
  // 0.
  const CliResult result = Run(
      {"--emulated", "--emulated-fault", "no-reply@0x1000:1", "upload", firmware, "--retry", "2"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(HasLine(result.ErrLines(),
                      "attempt 1 of 3 failed (30720 bytes not verified; the firmware is not "
                      "signed); flashing again from the start"))
      << result.err;
}

TEST_F(CliEmulatedFaultTest, APlaceKeepsTheFaultToOneDevice) {
  const std::string firmware = WriteFile("firmware.hex", SampleFirmware().HexText());
  const CliResult result = Run({"--emulated=4550,4455", "--all", "-q", "--emulated-fault",
                                "emu-2=stall@0x0800:1", "upload", firmware});
  // One failed device is enough for status 1, although emu-1 succeeded.
  EXPECT_EQ(result.status, 1) << result.err;
  const Lines out = result.OutLines();
  ASSERT_EQ(out.size(), 2u) << result.out;
  // rfind from position 0 tests for a prefix; what stands in the parentheses is not compared.
  EXPECT_EQ(out[0].rfind("emu-1: ok (", 0), 0u) << out[0];
  // 22528 is 0x5800, the area from 0x0800 to 0x5FFF: the second chip has less flash than the
  // first.
  EXPECT_EQ(out[1],
            "emu-2: failed, status 1: 22528 bytes not verified; the firmware is not signed");
}

TEST_F(CliEmulatedFaultTest, AFaultWrittenWrongIsAUsageError) {
  const struct {
    std::vector<std::string> arguments;
    // The complete text of standard error with its line end, so an additional message fails the
    // test too.
    std::string err;
  } cases[] = {
      {{"--emulated", "--emulated-fault", "hang", "detect"},
       "vantro-cli: --emulated-fault hang: the kind is one of no-reply, short, stall, leave, "
       "changed, long-wrong, not \"hang\". See vantro-cli help detect.\n"},
      {{"--emulated", "--emulated-fault", "no-reply@4096", "detect"},
       "vantro-cli: --emulated-fault no-reply@4096: ADDR is a flash address written 0x0000 to "
       "0x7FFF, not \"4096\". See vantro-cli help detect.\n"},
      {{"--emulated", "--emulated-fault", "stall:0", "detect"},
       "vantro-cli: --emulated-fault stall:0: COUNT takes 1 to 1000000, not \"0\". See vantro-cli "
       "help detect.\n"},
      {{"--emulated=4550,4455", "--emulated-fault", "emu-3=leave", "detect"},
       "vantro-cli: --emulated-fault emu-3=leave: no emulated device at emu-3 (emu-1 to emu-2). "
       "See vantro-cli help detect.\n"},
      {{"--emulated", "--emulated-fault", "=leave", "detect"},
       "vantro-cli: --emulated-fault =leave: the place before = is empty (e.g. "
       "emu-1=no-reply). See vantro-cli help detect.\n"},
  };
  for (const auto& c : cases) {
    const CliResult result = Run(c.arguments);
    EXPECT_EQ(result.status, 2) << c.err;
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
}  // namespace vantro::testing
