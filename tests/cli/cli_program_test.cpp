// The vantro-cli program itself, run as a user runs it: help and version, an upload on the
// emulated device, and the exit status of a parse error.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/version.h"
#include "tests/cli/cli_fixture.h"

namespace vantro::testing {
namespace {

struct ProgramRun {
  int status;
  std::string out;
  std::string err;
};

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class CliProgramTest : public CliBusTest {
 protected:
  ProgramRun RunProgram(const std::string& arguments) {
    const std::string command = std::string(VANTRO_CLI_PROGRAM) + " " + arguments + " >'" +
                                PathOf("out") + "' 2>'" + PathOf("err") + "' </dev/null";
    const int result = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(result));
    return ProgramRun{WEXITSTATUS(result), Slurp(PathOf("out")), Slurp(PathOf("err"))};
  }
};

TEST_F(CliProgramTest, HelpListsTheCommandsAndTheExitStatuses) {
  const ProgramRun help = RunProgram("--help");
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"list", "detect", "upload", "verify", "read", "erase", "reset",
                           "activate", "--device PLACE", "--all", "--json", "--quiet", "--emulated",
                           "Exit status:", "  130  interrupted by Ctrl+C"}) {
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
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
  // Standard error is no terminal here: no progress bar.
  EXPECT_EQ(run.err.find('\r'), std::string::npos);
}

TEST_F(CliProgramTest, EveryParseErrorIsAUsageError) {
  for (const char* arguments : {"", "frobnicate", "upload", "--device", "read x --range 12"}) {
    const ProgramRun run = RunProgram(arguments);
    EXPECT_EQ(run.status, 2) << arguments;
    EXPECT_NE(run.err.find("Run with --help for more information."), std::string::npos)
        << arguments;
  }
}

}  // namespace
}  // namespace vantro::testing
