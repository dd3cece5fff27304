// What the terminal program writes survives what goes wrong around it: a full disk for the log
// and the trace (a small tmpfs filled up, then freed), a trace on /dev/full, files that must
// be regular and are not, and two stations reading boards into one folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "tests/cli/cli_fixture.h"
#include "tests/support/run_paths.h"

namespace vantro::testing {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A tmpfs of 256 KiB of its own, which the test fills up and frees.
class FullDiskTest : public CliBusTest {
 protected:
  void SetUp() override {
    disk = directory / "disk";
    fs::create_directories(disk);
    if (mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs to fill (" << std::strerror(errno)
                   << "): needs root or CAP_SYS_ADMIN";
    }
    mounted = true;
    AddDevice();
    hex = std::string(VANTRO_SAMPLE_HEX);
  }
  ~FullDiskTest() override {
    if (mounted)
      umount2(disk.c_str(), MNT_DETACH);
  }

  // Fills the disk to its last byte, but for `spare` pages left free.
  void Fill(int spare) {
    const std::string held = "disk/spare";  // in the test's folder, as disk is
    if (spare > 0)
      WriteFile(held, std::string(4096 * spare, 's'));
    const int fd = open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::string page(4096, 'f');
    while (write(fd, page.data(), page.size()) > 0) {
    }
    while (write(fd, "f", 1) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    close(fd);
    if (spare > 0)
      fs::remove(PathOf(held));
  }
  void Free() { fs::remove(disk / "filler"); }

  fs::path disk;
  bool mounted = false;
  std::string hex;
};

// Every line of the log is a whole record; the last one is of a good board.
void ExpectWholeRecords(const std::string& log, std::size_t records) {
  const std::string text = Slurp(log);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "no line is left unfinished";
  const Lines lines = SplitLines(text);
  std::size_t parsed = 0;
  for (const std::string& line : lines) {
    if (line == R"({"place":"emu-1","comm)")
      continue;  // the line broken off by a crash, ended since
    EXPECT_TRUE(ParseFlatJsonObject(line)) << "a line that is no record: " << line;
    ++parsed;
  }
  EXPECT_EQ(parsed, records);
}

TEST_F(FullDiskTest, ALogOnAFullDiskLosesNoLineAndTellsTheBoardsResult) {
  const std::string log = (disk / "boards.jsonl").string();
  ASSERT_EQ(Run({"--quiet", "--log", log, "upload", hex}).status, 0);
  // The log ends 40 bytes short of a page, so that the next record is cut there by the full
  // disk.
  const std::size_t size = fs::file_size(log);
  const std::size_t pad = (4096 * 2 - 40 - size - 1) % 4096;
  std::ofstream(log, std::ios::app) << "{\"pad\":\"" << std::string(pad - 10, 'p') << "\"}\n";
  ASSERT_EQ(fs::file_size(log) % 4096, 4096u - 40);
  Fill(0);

  const CliResult full = Run({"--quiet", "--log", log, "upload", hex});
  EXPECT_EQ(full.status, 1) << full.err;
  const std::string prefix =
      "vantro-cli: cannot write the log " + log + ": No space left on device; the board's record: ";
  const Lines err = full.ErrLines();
  ASSERT_EQ(err.size(), 1u) << full.err;
  ASSERT_EQ(err[0].rfind(prefix, 0), 0u) << err[0];
  const std::optional<JsonObject> told = ParseFlatJsonObject(err[0].substr(prefix.size()));
  ASSERT_TRUE(told) << err[0];
  EXPECT_EQ(told->values.at("result"), "ok");
  EXPECT_EQ(told->values.at("status"), "0");
  ExpectWholeRecords(log, 2);

  // Space again, after a crash that broke a line off: the next record parses.
  Free();
  std::ofstream(log, std::ios::app) << R"({"place":"emu-1","comm)";
  const CliResult freed = Run({"--quiet", "--log", log, "upload", hex});
  EXPECT_EQ(freed.status, 0) << freed.err;
  ExpectWholeRecords(log, 3);
  const Lines lines = SplitLines(Slurp(log));
  EXPECT_EQ(ParseFlatJsonObject(lines.back())->values.at("result"), "ok");
}

TEST_F(FullDiskTest, ATraceOnAFullDiskWarnsAtOnceAndFailsTheRun) {
  const std::string trace = (disk / "trace.jsonl").string();
  Fill(1);  // room for the header and a few records, not for an upload's thousands
  const CliResult full = Run({"--quiet", "--trace", trace, "upload", hex});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.ErrLines(), Lines{"vantro-cli: warning: cannot write the trace " + trace +
                                   ": No space left on device; it ends before this record"});
  EXPECT_TRUE(devices[0]->IsSigned()) << "the upload itself went on";
  const std::string text = Slurp(trace);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  for (const std::string& line : SplitLines(text))
    EXPECT_TRUE(line.front() == '{' && line.back() == '}') << line;

  Free();
  const CliResult freed = Run({"--quiet", "--trace", trace, "detect"});
  EXPECT_EQ(freed.status, 0) << freed.err;
  EXPECT_EQ(freed.err, "");
}

TEST_F(CliBusTest, ATraceOnAFullDeviceIsRefusedBeforeAnyPacket) {
  AddDevice();
  const CliResult result = Run({"--trace", "/dev/full", "detect"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.ErrLines(),
            Lines{"vantro-cli: cannot write the trace /dev/full: No space left on device"});
  EXPECT_TRUE(NoPacketSent());
}

// The serial file and read's output must be regular files: a FIFO or a device there is
// refused with its name and what it is, before any packet, and without waiting on it.
TEST_F(CliBusTest, FilesThatMustBeRegularRefuseAFifoOrADevice) {
  AddDevice();
  const std::string fifo = PathOf("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string hex = std::string(VANTRO_SAMPLE_HEX);
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"upload", hex, "--serial", "0x7FF0", "--serial-file", fifo},
       "vantro-cli: cannot read the serial file " + fifo + ": it is a FIFO, not a regular file"},
      {{"upload", hex, "--serial", "0x7FF0", "--serial-file", "/dev/zero"},
       "vantro-cli: cannot read the serial file /dev/zero: it is a device, not a regular file"},
      {{"read", fifo},
       "vantro-cli: emu-1: cannot write " + fifo + ": it is a FIFO, not a regular file"},
      {{"read", "/dev/null"},
       "vantro-cli: emu-1: cannot write /dev/null: it is a device, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const CliResult result = Run(c.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.ErrLines(), Lines{c.error}) << result.err;
    EXPECT_TRUE(NoPacketSent());
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(CliBusTest, TheHelpSaysThatWithoutASerialFileEachRunStartsAtStartAgain) {
  const CliResult help = Run({"upload", "--help"});
  std::string text;
  for (const char c : help.out) {
    if (!std::isspace(static_cast<unsigned char>(c)))
      text += c;
    else if (!text.empty() && text.back() != ' ')
      text += ' ';
  }
  EXPECT_NE(text.find("without --serial-file each run starts at START again"), std::string::npos)
      << text;
}

// The program itself, started without waiting for it; its output goes to files.
pid_t Start(const std::vector<std::string>& arguments, const std::string& out,
            const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> words{VANTRO_CLI_PROGRAM};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, VANTRO_CLI_PROGRAM, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// Two stations read boards of the same places into one folder at the same time: every board
// gets a file of its own, none is written over, and each record names its file.
TEST_F(CliBusTest, TwoReadingStationsIntoOneFolderNeverShareAFile) {
  const std::string out = PathOf("backup.hex");
  std::vector<pid_t> stations;
  for (const std::string station : {"a", "b"}) {
    stations.push_back(
        Start({"--quiet", "--emulated=4550,4550", "--log", PathOf(station + ".jsonl"), "watch",
               "read", out, "--range", "0x0800-0x0FFF", "--count", "2"},
              PathOf(station + ".out"), PathOf(station + ".err")));
    ASSERT_GT(stations.back(), 0);
  }
  for (const pid_t station : stations) {
    int status = 0;
    ASSERT_EQ(waitpid(station, &status, 0), station);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << Slurp(PathOf("a.err")) << Slurp(PathOf("b.err"));
  }
  std::set<std::string> named;
  for (const std::string station : {"a", "b"}) {
    for (const std::string& line : SplitLines(Slurp(PathOf(station + ".jsonl")))) {
      const std::optional<JsonObject> record = ParseFlatJsonObject(line);
      ASSERT_TRUE(record) << line;
      const std::string file = record->values.at("file");
      EXPECT_TRUE(named.insert(file).second) << file << " was written by two boards";
      EXPECT_EQ(record->values.at("file_sha256"), Sha256Hex(Slurp(file)));
    }
  }
  EXPECT_EQ(named,
            (std::set<std::string>{PathOf("backup-emu-1-1.hex"), PathOf("backup-emu-1-2.hex"),
                                   PathOf("backup-emu-2-1.hex"), PathOf("backup-emu-2-2.hex")}));
}

}  // namespace
}  // namespace vantro::testing
