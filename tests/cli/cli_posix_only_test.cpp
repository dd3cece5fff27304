// On Windows, the suites of the terminal program whose fixtures are POSIX-only, each as one
// test that skips with the reason.
#include <gtest/gtest.h>

namespace vantro::testing {
namespace {

TEST(CliCommandsTest, NeedsPosixFixtures) {
  GTEST_SKIP() << "cli_commands_test.cpp: setfsuid, umask and permission bits";
}

TEST(CliOutputFailureTest, NeedsPosixFixtures) {
  GTEST_SKIP() << "cli_output_failure_test.cpp: fopencookie, fork and exec, SIGPIPE";
}

TEST(CliProgramTest, NeedsPosixFixtures) {
  GTEST_SKIP() << "cli_program_test.cpp: the program run through fork, exec and wait statuses";
}

TEST(CliDurableTest, NeedsPosixFixtures) {
  GTEST_SKIP() << "cli_durable_test.cpp: tmpfs mounts, /dev/full, FIFOs and posix_spawn";
}

TEST(CliSignalTest, NeedsPosixFixtures) {
  GTEST_SKIP() << "cli_signal_test.cpp: the program run through fork and exec, and signals";
}

}  // namespace
}  // namespace vantro::testing
