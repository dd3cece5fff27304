// The vantro-cli program as a process that is told to stop: SIGINT, SIGTERM and SIGHUP during
// an upload and during a station end it at a safe point with 128 + the signal and nothing
// unverified signed; the same signal twice at once (coreutils timeout: the program, then its
// group) counts once; a closed standard output stops it the same way with 141. The emulated
// device runs at a real chip's pace, so that there is time to signal, and each signal waits
// for the line that shows where the program is. A signal for the verification comes in an
// upload of a mostly blank file: it erases the whole area as any upload does, but writes only
// two blocks, so it reaches its verification after the erase (1.5 s) instead of after a full
// area's writes (6 s), and verifies the whole area as long as after those.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"
#include "tests/support/run_paths.h"

namespace vantro::testing {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// vantro-cli started in a process group of its own (so that a group kill reaches it alone),
// its standard output read line by line through a pipe, its standard error into a file or,
// without one, into the same pipe (where the progress lines show how far an upload got).
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& arguments, const std::string& errPath = "")
      : errPath_(errPath) {
    int fds[2];
    if (pipe(fds) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      const int err = errPath.empty() ? dup(STDOUT_FILENO)
                                      : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int none = open("/dev/null", O_RDONLY);
      if (err < 0 || none < 0)
        _exit(126);
      dup2(err, STDERR_FILENO);
      dup2(none, STDIN_FILENO);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(VANTRO_CLI_PROGRAM));
      for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execv(VANTRO_CLI_PROGRAM, argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    // The group exists before any signal is sent to it, whichever process runs first.
    if (pid_ > 0)
      setpgid(pid_, pid_);
  }
  ~RunningProgram() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
      close(out_);
  }
  bool started() const { return pid_ > 0 && out_ >= 0; }
  pid_t pid() const { return pid_; }

  // Reads standard output until a line that starts with `line` (true), or to its end (false).
  bool WaitForLine(const std::string& line) {
    for (;;) {
      const std::size_t end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) {
        const std::string got = buffer_.substr(scanned_, end - scanned_);
        scanned_ = end + 1;
        if (got.rfind(line, 0) == 0)
          return true;
        continue;
      }
      if (!ReadMore())
        return false;
    }
  }
  // The reader goes away, as `head -1` does after its line.
  void CloseOutput() {
    close(out_);
    out_ = -1;
  }

  struct Ended {
    bool exited = false;
    int status = -1;               // the exit status, or the signal that ended it
    std::vector<std::string> out;  // with standard error's lines, when they share the pipe
    std::string err;               // standard error's file
  };
  Ended Wait() {
    while (out_ >= 0 && ReadMore()) {
    }
    int result = 0;
    Ended ended;
    if (waitpid(pid_, &result, 0) == pid_) {
      waited_ = true;
      ended.exited = WIFEXITED(result);
      ended.status = ended.exited ? WEXITSTATUS(result) : WTERMSIG(result);
    }
    ended.out = SplitLines(buffer_);
    if (!errPath_.empty())
      ended.err = Slurp(errPath_);
    return ended;
  }

 private:
  bool ReadMore() {
    char bytes[4096];
    for (;;) {
      const ssize_t got = read(out_, bytes, sizeof bytes);
      if (got > 0) {
        buffer_.append(bytes, static_cast<std::size_t>(got));
        return true;
      }
      if (got < 0 && errno == EINTR)
        continue;
      return false;
    }
  }

  std::string errPath_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool waited_ = false;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

// Waits until the process has taken the signal (it is no longer pending, so its handler runs
// or has run): the moment at which a second delivery of it is a signal of its own.
void WaitUntilTaken(pid_t pid, int number) {
  const std::uint64_t bit = std::uint64_t{1} << (number - 1);
  for (;;) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::uint64_t pending = 0;
    bool read = false;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
        pending |= std::stoull(line.substr(7), nullptr, 16);
        read = true;
      }
    }
    if (!read || (pending & bit) == 0)
      return;
    sched_yield();
  }
}

class CliSignalTest : public CliBusTest {
 protected:
  // A full application area of bytes that vary, as a raw binary: an upload of it takes about
  // 10 s at a real chip's pace.
  std::string FullImage() {
    std::mt19937 random(20261221);
    std::string bytes(0x7800, '\0');
    for (char& byte : bytes)
      byte = static_cast<char>(random() & 0xFF);
    return WriteFile("full.bin", bytes);
  }
  // The same size, blank (0xFF) but for its first and last blocks, which upload writes alone.
  std::string MostlyBlankImage() {
    std::string bytes = Slurp(FullImage());
    std::fill(bytes.begin() + 64, bytes.end() - 64, '\xFF');
    return WriteFile("blank.bin", bytes);
  }
  // The emulated chip in the state folder, uploaded with the earlier firmware and signed, so
  // that a stopped upload has a signature to lose.
  void SignedChipIn(const std::string& state) {
    const std::string command = std::string(VANTRO_CLI_PROGRAM) + " --quiet --emulated " +
                                "--emulated-state '" + state + "' upload '" +
                                WriteFile("earlier.hex", earlier.HexText()) + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(ChipSigned(state));
  }
  static bool ChipSigned(const std::string& state) {
    return Slurp(state + "/emu-1.json").find("\"signed\": true") != std::string::npos;
  }
  // Signed means verified: a chip stopped before its first erase keeps the earlier firmware,
  // which verified, and its signature; any other signed chip is a fault.
  bool SignedOnlyWhatVerified(const std::string& state) const {
    if (!ChipSigned(state))
      return true;
    const std::string flash = Slurp(state + "/emu-1.bin");
    if (flash.size() != 0x8000)
      return false;
    for (std::uint32_t a = 0x0800; a <= 0x7FFF; ++a) {
      if (static_cast<std::uint8_t>(flash[a]) != earlier.Expected(a))
        return false;
    }
    return true;
  }

  const Firmware earlier = SampleFirmware();
};

struct StopCase {
  const char* what;
  int signal;
  const char* line;                // standard output's line before the signal
  std::string file;                // the file uploaded
  std::vector<std::string> extra;  // further arguments
};

TEST_F(CliSignalTest, ASignalDuringAnUploadStopsItUnsignedWith128PlusTheSignal) {
  const std::string full = FullImage();
  const std::string blank = MostlyBlankImage();
  const StopCase cases[] = {
      {"SIGTERM while erasing and writing", SIGTERM, "erasing and writing 10 % (", full, {}},
      {"SIGHUP while verifying", SIGHUP, "check for correctnes", blank, {"--read-size", "16"}},
      {"SIGINT while verifying", SIGINT, "check for correctnes", blank, {"--read-size", "16"}},
  };
  int run = 0;
  for (const StopCase& each : cases) {
    SCOPED_TRACE(each.what);
    const std::string state = PathOf("chips-" + std::to_string(++run));
    SignedChipIn(state);
    std::vector<std::string> arguments = {"--emulated", "--real-time", "--emulated-state",
                                          state,        "--progress",  "lines",
                                          "upload",     each.file};
    arguments.insert(arguments.end(), each.extra.begin(), each.extra.end());
    RunningProgram program(arguments);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.WaitForLine(each.line));
    ASSERT_EQ(kill(program.pid(), each.signal), 0);
    const RunningProgram::Ended ended = program.Wait();
    ASSERT_TRUE(ended.exited) << "killed by signal " << ended.status;
    EXPECT_EQ(ended.status, 128 + each.signal);
    EXPECT_TRUE(Contains(ended.out, "vantro-cli: emu-1: interrupted; the firmware is not signed"));
    EXPECT_FALSE(Contains(ended.out, "OK"));
    // The signal came after the first erase, which took the earlier firmware's signature.
    EXPECT_FALSE(ChipSigned(state));
  }
}

TEST_F(CliSignalTest, ASignalEndsTheStationWithTheTallyAndTheBoardsRecord) {
  const StopCase cases[] = {
      {"SIGHUP while erasing and writing",
       SIGHUP,
       "[emu-1] start to flash the control PIC",
       FullImage(),
       {}},
      {"SIGTERM while verifying",
       SIGTERM,
       "[emu-1] check for correctnes",
       MostlyBlankImage(),
       {"--read-size", "16"}},
  };
  int run = 0;
  for (const StopCase& each : cases) {
    SCOPED_TRACE(each.what);
    const std::string log = PathOf("boards-" + std::to_string(++run) + ".jsonl");
    std::vector<std::string> arguments = {"--emulated", "--real-time", "--log",  log,
                                          "watch",      "upload",      each.file};
    arguments.insert(arguments.end(), each.extra.begin(), each.extra.end());
    RunningProgram program(arguments, PathOf("err"));
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.WaitForLine(each.line));
    ASSERT_EQ(kill(program.pid(), each.signal), 0);
    const RunningProgram::Ended ended = program.Wait();
    ASSERT_TRUE(ended.exited) << "killed by signal " << ended.status;
    const std::string status = std::to_string(128 + each.signal);
    EXPECT_EQ(ended.status, 128 + each.signal);
    EXPECT_TRUE(Contains(ended.out, "[emu-1] failed, status " + status +
                                        ": interrupted; the firmware is not signed"));
    ASSERT_FALSE(ended.out.empty());
    EXPECT_EQ(ended.out.back().rfind("station ended: 0 ok, 1 failed, 0 skipped; ", 0), 0u)
        << ended.out.back();
    const std::vector<std::string> records = SplitLines(Slurp(log));
    ASSERT_EQ(records.size(), 1u);
    const std::optional<JsonObject> record = ParseFlatJsonObject(records[0]);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->values.at("status"), status);
    EXPECT_EQ(record->values.at("result"), "failed");
    EXPECT_EQ(record->values.at("message"), "interrupted; the firmware is not signed");
  }
}

// As coreutils timeout does it: the signal to the program, and once the program has taken it,
// the same signal to its process group. The second is the same request: the program is not
// killed, it stops at the safe point as for one signal.
TEST_F(CliSignalTest, TheSameSignalToTheProgramAndThenItsGroupCountsOnce) {
  const std::string full = FullImage();
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    const char* line;
  };
  const std::string log = PathOf("boards.jsonl");
  const std::string state = PathOf("chips");
  SignedChipIn(state);
  const Case cases[] = {
      {"upload",
       {"--emulated", "--real-time", "--emulated-state", state, "--progress", "lines", "upload",
        full},
       "erasing and writing 10 % ("},
      {"watch upload",
       {"--emulated", "--real-time", "--log", log, "watch", "upload", full},
       "[emu-1] start to flash the control PIC"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    RunningProgram program(each.arguments);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.WaitForLine(each.line));
    ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
    WaitUntilTaken(program.pid(), SIGTERM);
    ASSERT_EQ(kill(-program.pid(), SIGTERM), 0);
    const RunningProgram::Ended ended = program.Wait();
    ASSERT_TRUE(ended.exited) << "killed by signal " << ended.status;
    EXPECT_EQ(ended.status, 143);
    ASSERT_FALSE(ended.out.empty());
    if (std::string(each.what) == "upload") {
      EXPECT_FALSE(ChipSigned(state));
      EXPECT_TRUE(
          Contains(ended.out, "vantro-cli: emu-1: interrupted; the firmware is not signed"));
    } else {
      EXPECT_EQ(ended.out.back().rfind("station ended: 0 ok, 1 failed, 0 skipped; ", 0), 0u)
          << ended.out.back();
      EXPECT_EQ(SplitLines(Slurp(log)).size(), 1u);
    }
  }
}

// The station under coreutils timeout itself (scripts/station-timeout runs this a hundred
// times): whenever the signals come, the station ends with its tally and a record for every
// board that arrived.
TEST_F(CliSignalTest, AStationUnderTimeoutEndsWithItsTallyAndEveryRecord) {
  if (std::system("timeout --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no coreutils timeout";
  const std::string full = FullImage();
  const std::string log = PathOf("boards.jsonl");
  const std::string command = "timeout 3 " + std::string(VANTRO_CLI_PROGRAM) +
                              " --emulated --log '" + log + "' watch upload '" + full + "' >'" +
                              PathOf("out") + "' 2>'" + PathOf("err") + "'";
  const int result = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(result));
  EXPECT_EQ(WEXITSTATUS(result), 124);  // timeout's own: it ran out and signalled
  const std::vector<std::string> out = SplitLines(Slurp(PathOf("out")));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().rfind("station ended: ", 0), 0u) << out.back();
  std::size_t arrived = 0;
  for (const std::string& line : out)
    arrived += line.find("] board ") != std::string::npos ? 1 : 0;
  const std::vector<std::string> records = SplitLines(Slurp(log));
  EXPECT_EQ(records.size(), arrived);
  for (const std::string& record : records)
    EXPECT_TRUE(ParseFlatJsonObject(record)) << record;
}

// vantro-cli upload blank.bin | head -N: the reader goes after its lines; the program is not
// killed by the closed pipe, stops at its next safe point (before the first erase or before
// the verification, wherever its next line falls) and says why on standard error.
TEST_F(CliSignalTest, AClosedOutputStopsTheUploadUnsignedWith141) {
  const std::string blank = MostlyBlankImage();
  struct Case {
    const char* line;    // the reader's last line
    bool erasedForSure;  // the next line comes after the erase and the writes
  };
  const Case cases[] = {
      {"-- binary file blank.bin: 30720 bytes at 0x0800-0x7FFF", false},
      {"start to flash the control PIC", true},
  };
  int run = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.line);
    const std::string state = PathOf("chips-" + std::to_string(++run));
    SignedChipIn(state);
    RunningProgram program(
        {"--emulated", "--real-time", "--emulated-state", state, "upload", blank}, PathOf("err"));
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.WaitForLine(each.line));
    program.CloseOutput();
    const RunningProgram::Ended ended = program.Wait();
    ASSERT_TRUE(ended.exited) << "killed by signal " << ended.status;
    EXPECT_EQ(ended.status, 141);
    EXPECT_NE(ended.err.find("vantro-cli: emu-1: standard output was closed; stopped at a safe "
                             "point, the firmware is not signed\n"),
              std::string::npos)
        << ended.err;
    EXPECT_EQ(ended.err.find("interrupted"), std::string::npos) << ended.err;
    EXPECT_TRUE(SignedOnlyWhatVerified(state));
    if (each.erasedForSure) {
      EXPECT_FALSE(ChipSigned(state));
    }
  }
}

}  // namespace
}  // namespace vantro::testing
