// The vantro-cli program itself, run as a user runs it: help and version, an upload on the
// emulated device, and the exit status of a parse error.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/version.h"
#include "emulator/device_state_file.h"
#include "tests/cli/cli_fixture.h"
#include "tests/support/run_paths.h"

namespace vantro::testing {
namespace {

// The status is an exit status and holds only if the run exited, which RunProgram checks; the two
// texts are whole copies, so a later run leaves an earlier result intact.
struct ProgramRun {
  int status;
  std::string out;
  std::string err;
};

// A file that cannot be opened yields an empty string rather than an error, so callers notice it
// through their own size or text checks.
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class CliProgramTest : public CliBusTest {
 protected:
  // Runs the program through the shell and waits for it to end. The arguments are pasted in
  // unquoted, so a caller puts single quotes around its paths. Every run overwrites the same two
  // files, which is why both are read back before returning.
  ProgramRun RunProgram(const std::string& arguments) {
    const std::string command = std::string(VANTRO_CLI_PROGRAM) + " " + arguments + " >'" +
                                PathOf("out") + "' 2>'" + PathOf("err") + "' </dev/null";
    const int result = std::system(command.c_str());
    // WEXITSTATUS means something only for a normal exit. A shell that outlives a program killed
    // by a signal exits normally itself with 128 plus the signal, so such a death can also show up
    // as a status.
    EXPECT_TRUE(WIFEXITED(result));
    return ProgramRun{WEXITSTATUS(result), Slurp(PathOf("out")), Slurp(PathOf("err"))};
  }
};

TEST_F(CliProgramTest, HelpListsTheCommandsAndTheExitStatuses) {
  const ProgramRun help = RunProgram("--help");
  EXPECT_EQ(help.status, 0);
  for (const char* text :
       {"list", "detect", "upload", "verify", "read", "erase", "reset", "activate",
        "--device PLACE", "--all", "--json", "--quiet", "--emulated",
        "Exit status:", "  130  interrupted by Ctrl+C", "  141  standard output was closed"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  const ProgramRun upload = RunProgram("upload --help");
  EXPECT_EQ(upload.status, 0);
  EXPECT_NE(upload.out.find("--write-all"), std::string::npos);
  EXPECT_NE(upload.out.find("--reset"), std::string::npos);
  // The version of project(VERSION); the window's caption test holds the literal.
  EXPECT_EQ(RunProgram("--version").out, "vantro-cli " + std::string(kVersion) + "\n");
}

TEST_F(CliProgramTest, UploadsTheSampleOnTheEmulatedDevice) {
  const ProgramRun run = RunProgram(std::string("--emulated upload ") + VANTRO_SAMPLE_HEX);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("HEX-file-name : blink-demo.hex\n"), std::string::npos);
  const std::string tail =
      "\nOK\nnow remove the jumper (if there is one)\nthen press the "
      "\"RESET\" button\n";
  // The sizes are unsigned: with output shorter than the tail the subtraction below would wrap and
  // substr would throw, so the test stops here first.
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
  // Standard error is no terminal here: no progress bar.
  EXPECT_EQ(run.err.find('\r'), std::string::npos);
}

TEST_F(CliProgramTest, EveryParseErrorIsAUsageError) {
  // Among these, the empty string names no command, upload lacks its file and --device lacks its
  // value.
  for (const char* arguments : {"", "frobnicate", "upload", "--device", "read x --range 12"}) {
    const ProgramRun run = RunProgram(arguments);
    EXPECT_EQ(run.status, 2) << arguments;
    // The help itself, or the mistake with where to find the help.
    EXPECT_NE(run.err.find("help"), std::string::npos) << arguments;
  }
}

TEST_F(CliProgramTest, EmulatedStateCarriesTheChipFromOneProcessToTheNext) {
  const Firmware firmware = SampleFirmware();
  const std::string hex = WriteFile("app.hex", firmware.HexText());
  const std::string state = PathOf("chips");
  const std::string emulated = "--emulated --emulated-state '" + state + "' ";

  // Without the state every start meets a blank chip.
  ASSERT_EQ(RunProgram("--emulated --quiet upload '" + hex + "'").status, 0);
  // Status 1 here, against 0 for the same verify with a state folder below, shows that the folder
  // alone carries the flash over.
  EXPECT_EQ(RunProgram("--emulated --quiet verify '" + hex + "'").status, 1);

  const ProgramRun upload = RunProgram(emulated + "--quiet upload '" + hex + "'");
  ASSERT_EQ(upload.status, 0) << upload.err;
  const ProgramRun verify = RunProgram(emulated + "verify '" + hex + "'");
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_NE(verify.out.find("-- 0x0800-0x7FFF: no byte differs\n"), std::string::npos)
      << verify.out;
  const std::string out = PathOf("out.bin");
  ASSERT_EQ(RunProgram(emulated + "read '" + out + "'").status, 0);
  const std::string read = Slurp(out);
  // Both ends of the range count: 0x7FFF - 0x0800 + 1 = 0x7800 bytes. Byte 0 of the file is
  // address 0x0800, hence the offset in the loop. The cast matters where char is signed: 0xF0
  // would otherwise compare as -16.
  ASSERT_EQ(read.size(), 0x7800u);
  for (std::uint32_t a = 0x0800; a <= 0x7FFF; ++a)
    ASSERT_EQ(static_cast<std::uint8_t>(read[a - 0x0800]), firmware.Expected(a)) << a;

  // Signed: a reset starts the firmware, and the next run meets the application.
  ASSERT_EQ(RunProgram(emulated + "reset").status, 0);
  // Each command is a process of its own, so the mode the chip is in, and not just its flash, has
  // to pass through the state folder.
  EXPECT_EQ(RunProgram(emulated + "list").out, "emu-1  application firmware\n");
  ASSERT_EQ(RunProgram(emulated + "activate").status, 0);
  EXPECT_EQ(RunProgram(emulated + "list").out, "emu-1  bootloader v4\n");
}

TEST(EmulatedBackendTest, RealTimeDevicesTakeTheirTimeOnTheWallClock) {
  for (const bool realTime : {false, true}) {
    SCOPED_TRACE(realTime);
    cli::EmulatedChoice choice = *cli::ParseEmulatedChoice("4550,4455");
    choice.realTime = realTime;
    // Two chips are chosen, so emu-2 is the second of them.
    const std::unique_ptr<cli::Backend> backend = cli::MakeEmulatedBackend(choice);
    const DeviceDuration before = *backend->DeviceTime("emu-2");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const DeviceDuration after = *backend->DeviceTime("emu-2");
    // A counting clock stands still between exchanges; the real-time one goes on.
    if (realTime) {
      // sleep_for waits at least the time given and maybe longer, so only a lower bound holds. The
      // counting clock can be compared exactly, as no exchange happens between the two readings.
      EXPECT_GE(after - before, std::chrono::milliseconds(5));
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(CliProgramTest, EmulatedStateRefusesOtherFilesAndASecondProgram) {
  const std::string state = PathOf("chips");
  // This first run leaves the description of a PIC18F4550 in the folder, which the next run
  // contradicts.
  ASSERT_EQ(RunProgram("--emulated --emulated-state '" + state + "' list").status, 0);

  const ProgramRun otherChip = RunProgram("--emulated=4455 --emulated-state '" + state + "' list");
  EXPECT_EQ(otherChip.status, 2);
  EXPECT_EQ(otherChip.err, "vantro-cli: " + state +
                               "/emu-1.json keeps a PIC18F4550, not the PIC18F4455 that "
                               "--emulated asks for. See vantro-cli help list.\n");
  // Neither flash file holds the flash the description names.
  std::ofstream(state + "/emu-1.bin", std::ios::binary) << "short";
  // Each temporary stream closes at the end of its statement, so the short contents are on disk
  // before the program starts.
  std::ofstream(state + "/emu-1.next.bin", std::ios::binary) << "short";
  EXPECT_EQ(RunProgram("--emulated --emulated-state '" + state + "' list").status, 2);

  // While this process holds the device, another program gets status 5.
  std::filesystem::remove(state + "/emu-1.bin");
  std::filesystem::remove(state + "/emu-1.json");
  // The holder lives to the end of the test, so the device is still held in the last run with this
  // folder; status 2 there rather than 5 comes from the missing flag.
  const DeviceStateFile holder(state, "emu-1");
  const ProgramRun held = RunProgram("--emulated --emulated-state '" + state + "' detect");
  EXPECT_EQ(held.status, 5);
  EXPECT_EQ(held.err,
            "vantro-cli: the emulated device " + state + "/emu-1 is in use by another program\n");
  EXPECT_EQ(RunProgram("--emulated-state '" + state + "' list").status, 2);  // needs --emulated

  // The help says so, however it wraps its lines.
  std::string help;
  // Each run of white space becomes one space and leading space is dropped, so a phrase broken
  // over two indented lines matches as one. The loop keeps the temporary result alive while it
  // walks its text.
  for (const char c : RunProgram("--help").out) {
    if (!std::isspace(static_cast<unsigned char>(c)))
      help += c;
    else if (!help.empty() && help.back() != ' ')
      help += ' ';
  }
  EXPECT_NE(help.find("--emulated-state DIR"), std::string::npos) << help;
  EXPECT_NE(help.find("Without it an emulated chip is new (blank, in its bootloader) at every "
                      "start"),
            std::string::npos)
      << help;
}

}  // namespace
}  // namespace vantro::testing
