// Output that can no longer be written (a closed pipe, a full disk) stops vantro-cli at its
// next safe point with status 1, wherever in an upload it happens; the chip is never left
// signed with anything but the file. Over a real process, a closed pipe does not kill it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "tests/cli/cli_fixture.h"
#include "tests/support/run_paths.h"

namespace vantro::testing {
namespace {

// A stream whose line writes fail from the n-th on (from 1), as a pipe whose reader has gone.
struct FailingStream {
  std::size_t writesLeft;
  bool failed = false;
};

ssize_t WriteOrFail(void* cookie, const char* data, size_t size) {
  auto* stream = static_cast<FailingStream*>(cookie);
  if (stream->writesLeft == 0) {
    stream->failed = true;
    errno = EPIPE;
    return -1;
  }
  --stream->writesLeft;
  return data != nullptr ? static_cast<ssize_t>(size) : 0;
}

class CliOutputFailureTest : public CliBusTest {};

TEST_F(CliOutputFailureTest, AFailedWriteStopsTheUploadAtASafePointWithStatusOne) {
  const Firmware firmware = SampleFirmware();
  const std::string file = WriteFile("app.hex", firmware.HexText());
  // Every line that an upload writes to standard output, one after the other, is the first
  // that fails; the last count writes them all.
  bool reachedTheEnd = false;
  bool stoppedMidway = false;  // erased, not signed: the stop between write and verification
  for (std::size_t good = 0; good < 64 && !reachedTheEnd; ++good) {
    SCOPED_TRACE(good);
    EmulatedDevice device;
    FailingStream sink{good};
    std::FILE* out =
        fopencookie(&sink, "w", cookie_io_functions_t{nullptr, WriteOrFail, nullptr, nullptr});
    ASSERT_NE(out, nullptr);
    std::FILE* err = std::tmpfile();
    cli::CliEnvironment environment;
    environment.out = out;
    environment.err = err;
    environment.openBackend = [&](const std::optional<cli::EmulatedChoice>&) {
      return BorrowDevices({&device});
    };
    const char* argv[] = {"vantro-cli", "upload", file.c_str()};
    const int status = cli::RunCli(3, argv, environment);
    std::fclose(out);
    std::fclose(err);

    const bool allWritten = !sink.failed;
    EXPECT_EQ(status, allWritten ? 0 : 1);
    if (device.IsSigned()) {
      EXPECT_TRUE(AreaEquals(device, firmware, 0x7FFF));
    } else {
      EXPECT_FALSE(allWritten);
    }
    reachedTheEnd = allWritten;
    stoppedMidway |= !device.IsSigned() && !PacketsWithCommand(device, kEraseFlash).empty();
  }
  EXPECT_TRUE(reachedTheEnd);
  EXPECT_TRUE(stoppedMidway);
}

// SIGINT, SIGTERM and SIGHUP all set the stop flag (the status is 128 + the signal, which
// main adds): at any point of an upload the command stops at a safe point, and a chip is
// signed only when it holds the file.
TEST_F(CliOutputFailureTest, AStopAtAnyPointNeverLeavesASignedChipThatDiffers) {
  const Firmware firmware = SampleFirmware();
  const std::string file = WriteFile("app.hex", firmware.HexText());
  std::mt19937 random(20261220);
  for (int run = 0; run < 24; ++run) {
    const std::size_t writes = std::uniform_int_distribution<std::size_t>(0, 4400)(random);
    SCOPED_TRACE(writes);
    devices.clear();
    EmulatedDevice& device = AddDevice();
    std::atomic<bool> interrupted{false};
    stop = &interrupted;
    wrapBackend = [&](std::unique_ptr<cli::Backend> inner) {
      return InterruptAfterWrites(std::move(inner), writes, interrupted);
    };
    const CliResult result = Run({"upload", "--write-all", file});
    if (device.IsSigned()) {
      EXPECT_TRUE(AreaEquals(device, firmware, 0x7FFF));
    } else {
      EXPECT_EQ(result.status, 130);
    }
  }
}

TEST_F(CliOutputFailureTest, AClosedPipeDoesNotKillTheProgram) {
  const std::string file = WriteFile("app.hex", SampleFirmware().HexText());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // the reader has gone before the first line
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    execl(VANTRO_CLI_PROGRAM, VANTRO_CLI_PROGRAM, "--emulated", "upload", file.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  int result = 0;
  ASSERT_EQ(waitpid(child, &result, 0), child);
  ASSERT_TRUE(WIFEXITED(result)) << "killed by signal " << WTERMSIG(result);
  EXPECT_EQ(WEXITSTATUS(result), 1);
}

}  // namespace
}  // namespace vantro::testing
