// Output that can no longer be written (a closed pipe, a full disk) stops vantro-cli at its
// next safe point, wherever in an upload it happens, says so on standard error and ends with
// 141 for a closed pipe, 1 for another failed write; the chip is never left signed with
// anything but the file. Over a real process, a closed pipe does not kill it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"
#include "tests/support/run_paths.h"
#include "tests/support/scratch_file.h"

namespace vantro::testing {
namespace {

// A stream whose line writes fail from the n-th on (from 1) with the error, as a pipe whose
// reader has gone (EPIPE) or a full disk (ENOSPC).
struct FailingStream {
  std::size_t writesLeft;
  int error;
  bool failed = false;
};

ssize_t WriteOrFail(void* cookie, const char* data, size_t size) {
  auto* stream = static_cast<FailingStream*>(cookie);
  if (stream->writesLeft == 0) {
    stream->failed = true;
    errno = stream->error;
    return -1;
  }
  --stream->writesLeft;
  return data != nullptr ? static_cast<ssize_t>(size) : 0;
}

struct FailedOutputRun {
  CliResult result;   // its standard output is not kept
  bool outputFailed;  // a write failed before the end
};

// vantro-cli with the arguments over the device, its standard output failing from the
// `good`-th line write on with the error.
FailedOutputRun RunWithFailingOutput(const std::vector<std::string>& arguments,
                                     EmulatedDevice& device, std::size_t good, int error) {
  FailingStream sink{good, error};
  std::FILE* out =
      fopencookie(&sink, "w", cookie_io_functions_t{nullptr, WriteOrFail, nullptr, nullptr});
  std::FILE* err = std::tmpfile();
  if (out == nullptr || err == nullptr)
    throw std::runtime_error("no stream for the output");
  cli::CliEnvironment environment;
  environment.out = out;
  environment.err = err;
  environment.openBackend = [&](const std::optional<cli::EmulatedChoice>&) {
    return BorrowDevices({&device});
  };
  std::vector<const char*> argv{"vantro-cli"};
  for (const std::string& argument : arguments)
    argv.push_back(argument.c_str());
  const int status = cli::RunCli(static_cast<int>(argv.size()), argv.data(), environment);
  std::fclose(out);
  FailedOutputRun run{{status, "", ScratchText(err)}, sink.failed};
  std::fclose(err);
  return run;
}

class CliOutputFailureTest : public CliBusTest {};

TEST_F(CliOutputFailureTest, AFailedWriteStopsTheUploadAtASafePointAndSaysWhy) {
  const Firmware firmware = SampleFirmware();
  const std::string file = WriteFile("app.hex", firmware.HexText());
  struct Case {
    int error;
    int status;
    std::string stopped;  // standard error's line when the upload stopped at a safe point
    std::string ended;    // ... its last when it ran to its end before it noticed
  };
  const Case cases[] = {
      {EPIPE, 141,
       "vantro-cli: emu-1: standard output was closed; stopped at a safe point, the firmware is "
       "not signed\n",
       "vantro-cli: standard output was closed after the command had ended\n"},
      {ENOSPC, 1,
       "vantro-cli: emu-1: standard output cannot be written: No space left on device; stopped "
       "at a safe point, the firmware is not signed\n",
       "vantro-cli: standard output cannot be written: No space left on device after the "
       "command had ended\n"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.error);
    // Every line that an upload writes to standard output, one after the other, is the first
    // that fails; the last count writes them all.
    bool reachedTheEnd = false;
    bool stoppedMidway = false;  // erased, not signed: the stop between write and verification
    for (std::size_t good = 0; good < 64 && !reachedTheEnd; ++good) {
      SCOPED_TRACE(good);
      EmulatedDevice device;
      const FailedOutputRun run = RunWithFailingOutput({"upload", file}, device, good, each.error);
      const int status = run.result.status;
      const std::string& errText = run.result.err;
      const bool allWritten = !run.outputFailed;
      reachedTheEnd = allWritten;
      if (allWritten) {
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(device.IsSigned());
        continue;
      }
      EXPECT_EQ(status, each.status);
      if (device.IsSigned()) {
        EXPECT_TRUE(AreaEquals(device, firmware, 0x7FFF));
        // The last line: the hint of a good upload stands before it.
        ASSERT_GE(errText.size(), each.ended.size());
        EXPECT_EQ(errText.substr(errText.size() - each.ended.size()), each.ended);
      } else {
        EXPECT_EQ(errText, each.stopped);
      }
      stoppedMidway |= !device.IsSigned() && !PacketsWithCommand(device, kEraseFlash).empty();
    }
    EXPECT_TRUE(reachedTheEnd);
    EXPECT_TRUE(stoppedMidway);
  }
}

// An emulated device's upload whose output closes at any of its lines: the device time follows
// the upload only when an erase went out before it stopped (the first flash packet of an
// upload), never after a stop between the detection's packets and the first erase.
TEST_F(CliOutputFailureTest, DeviceTimeOnlyWhenAFlashPacketWentOutBeforeTheOutputClosed) {
  const std::string file = WriteFile("app.hex", SampleFirmware().HexText());
  const std::string stopped =
      "vantro-cli: emu-1: standard output was closed; stopped at a safe point, the firmware is not "
      "signed";
  bool stoppedBeforeTheFirstErase = false;
  bool stoppedAfterAnErase = false;
  bool reachedTheEnd = false;
  for (std::size_t good = 0; good < 64 && !reachedTheEnd; ++good) {
    SCOPED_TRACE(good);
    EmulatedDevice device;
    const FailedOutputRun run =
        RunWithFailingOutput({"--emulated", "upload", file}, device, good, EPIPE);
    reachedTheEnd = !run.outputFailed;
    const bool erased = !PacketsWithCommand(device, kEraseFlash).empty();
    const Lines err = run.result.ErrLines();
    ASSERT_FALSE(err.empty());
    const bool deviceTime = std::any_of(err.begin(), err.end(), [](const std::string& line) {
      return line.rfind("device time: ", 0) == 0;
    });
    EXPECT_EQ(deviceTime, erased) << run.result.err;
    if (run.outputFailed && !device.IsSigned()) {
      EXPECT_EQ(err.front(), stopped);
      stoppedBeforeTheFirstErase |= !erased;
      stoppedAfterAnErase |= erased;
    }
  }
  EXPECT_TRUE(reachedTheEnd);
  EXPECT_TRUE(stoppedBeforeTheFirstErase);
  EXPECT_TRUE(stoppedAfterAnErase);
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

// A pipe whose reader has gone before the first line: the program is not killed; it stops
// before the first packet and says so.
TEST_F(CliOutputFailureTest, AClosedPipeDoesNotKillTheProgram) {
  const std::string file = WriteFile("app.hex", SampleFirmware().HexText());
  const std::string errPath = PathOf("err");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // the reader has gone before the first line
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    if (std::freopen(errPath.c_str(), "w", stderr) == nullptr)
      _exit(126);
    execl(VANTRO_CLI_PROGRAM, VANTRO_CLI_PROGRAM, "--emulated", "upload", file.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  int result = 0;
  ASSERT_EQ(waitpid(child, &result, 0), child);
  ASSERT_TRUE(WIFEXITED(result)) << "killed by signal " << WTERMSIG(result);
  EXPECT_EQ(WEXITSTATUS(result), 141);
  std::ifstream errFile(errPath);
  std::stringstream errText;
  errText << errFile.rdbuf();
  // Its one line: no flash packet went out, so no device time follows.
  EXPECT_EQ(errText.str(),
            "vantro-cli: emu-1: standard output was closed; stopped at a safe point, the firmware "
            "is not signed\n");
}

}  // namespace
}  // namespace vantro::testing
