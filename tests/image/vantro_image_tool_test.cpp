// Runs the vantro-image program as a user would: exit status, standard output, standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "hex_test_support.h"
#include "tests/support/run_paths.h"

namespace vantro {
namespace {

using testing::Data;
using testing::kEnd;
using testing::Linear;
using testing::Lines;
using testing::TempDir;

#ifndef _WIN32
// Each case becomes a file in a temporary directory, the program is run on it through the shell
// with its output redirected into that directory, and the captured text is compared byte for byte.
// The parameterized test covers regular and missing files, while a separate test covers a named
// pipe. Where there is no POSIX shell, a single skipped test takes their place.
struct ToolCase {
  std::string name;
  std::string text;  // written to the file given to the program
  int status;
  // May contain the word PATH once, which the test replaces with the full path of the input file.
  std::string out;
  std::string err;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in ToolCase's namespace;
// without it a failing case would be shown as raw bytes.
void PrintTo(const ToolCase& c, std::ostream* os) {
  *os << c.name;
}

// A file that is empty or cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class VantroImage : public ::testing::TestWithParam<ToolCase> {};

TEST_P(VantroImage, PrintsTheLoadAndWhatItRead) {
  const ToolCase& c = GetParam();
  TempDir dir;
  // Empty text means that no file is created, so a case cannot stand for an existing empty file.
  const std::string hex = c.text.empty() ? dir.PathOf("missing.hex") : dir.Write("in.hex", c.text);
  const std::string out = dir.PathOf("out.txt");
  const std::string err = dir.PathOf("err.txt");
  const std::string command =
      std::string(VANTRO_IMAGE_TOOL) + " '" + hex + "' >'" + out + "' 2>'" + err + "'";
  const int result = std::system(command.c_str());
  // The exit status has a meaning only after a normal exit, so the test stops here otherwise.
  ASSERT_TRUE(WIFEXITED(result));
  EXPECT_EQ(WEXITSTATUS(result), c.status);
  std::string expectedOut = c.out;
  const auto placeholder = expectedOut.find("PATH");
  if (placeholder != std::string::npos)
    expectedOut.replace(placeholder, 4, hex);
  EXPECT_EQ(Slurp(out), expectedOut);
  EXPECT_EQ(Slurp(err), c.err);
}

const std::string kSummary =
    "-- HEX-file loaded\n-- 3 k FLASH needed\n-- 1 Byte EEPROM needed\n"
    "-- HEX-file contains Config-data\n\n";

// In Loads the highest flash address is 0x811, 2066 bytes from zero and so just over 2 k, for
// which the summary says 3 k; its records come back in address order. The ChecksumError record
// sums to 2 and would need FE, not FF. RuntimeFailure lacks the end record, and Overflow sets a
// base of 0x80000000, above the signed 32-bit range.
INSTANTIATE_TEST_SUITE_P(
    Tool, VantroImage,
    ::testing::Values(
        ToolCase{"Loads",
                 Lines({Data(0x0810, {1, 2}), Data(0x0800, {3}), Linear(0x30), Data(0, {4}),
                        Linear(0xF0), Data(0, {5}), kEnd},
                       "\n"),
                 0,
                 kSummary + Lines({Data(0x0800, {3}), Data(0x0810, {1, 2}), Linear(0x30),
                                   Data(0, {4}), Linear(0xF0), Data(0, {5}), kEnd}),
                 ""},
        ToolCase{"ChecksumError", Lines({":0100000001FF", kEnd}), 1,
                 "## checksum error in HEX-file, line 1\n", ""},
        ToolCase{"RuntimeFailure", Lines({Data(0, {1})}), 1, "", "Fehler bei Bereichsprüfung\n"},
        ToolCase{"Overflow", Lines({Linear(0x8000), Data(0, {1}), kEnd}), 1, "",
                 "Integerüberlauf\n"},
        ToolCase{"MissingFile", "", 1,
                 "HEX-File  PATH  nicht gefunden\n## HEX-file  missing.hex don't exists\n", ""}),
    [](const auto& test) { return test.param.name; });

// A named pipe that nothing writes to, given on the command line: refused at once like a
// missing file, instead of waiting in the open for ever.
TEST(VantroImageTool, RefusesANamedPipeWithoutWaiting) {
  TempDir dir;
  const std::string fifo = dir.PathOf("pipe.hex");
  // Must succeed, because a path with nothing at it would give the same expected output.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string out = dir.PathOf("out.txt");
  const std::string command = std::string(VANTRO_IMAGE_TOOL) + " '" + fifo + "' >'" + out + "'";
  // Returns only when the program ends, so a program waiting on the pipe would hang the test here.
  const int result = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(result));
  EXPECT_EQ(WEXITSTATUS(result), 1);
  EXPECT_EQ(Slurp(out),
            "HEX-File  " + fifo + "  nicht gefunden\n## HEX-file  pipe.hex don't exists\n");
}

#else
// The program is run through std::system with a POSIX shell's quoting and named pipes.
TEST(VantroImageTool, RunsThroughAPosixShell) {
  GTEST_SKIP() << "needs a POSIX shell (std::system with its quoting) and named pipes";
}
#endif

}  // namespace
}  // namespace vantro
