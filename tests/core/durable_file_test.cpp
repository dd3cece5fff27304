// The durable-file layer: replacements through links with the bits kept and the calls in the
// order that makes them durable, names taken only while free, whole-line appends, the files
// that must be regular, and the lock across processes.
#include "core/durable_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vantro::durable {
namespace {

namespace fs = std::filesystem;

std::string Content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class DurableFileTest : public ::testing::Test {
 protected:
  DurableFileTest() {
    std::random_device seed;
    folder = fs::temp_directory_path() /
             ("vantro-durable-" + std::to_string(seed()) + "-" + std::to_string(seed()));
    fs::create_directories(folder);
  }
  ~DurableFileTest() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  std::string At(const std::string& name) const { return (folder / name).string(); }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.insert(entry.path().filename().string());
    return names;
  }

  fs::path folder;
};

struct Recorded : CallObserver {
  struct Entry {
    Call call;
    std::string path;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> calls;
  CallObserver* before = ObserveCalls(this);
  ~Recorded() override { ObserveCalls(before); }
  void Called(Call call, const std::string& path) override {
    // The temporary file's random name is shown by the folder it is in.
    const bool temporary = fs::path(path).filename().string().rfind(".vantro-", 0) == 0;
    calls.push_back({call, temporary ? fs::path(path).parent_path().string() + "/TEMP" : path});
  }
};

TEST_F(DurableFileTest, AReplacementIsSyncedThenRenamedThenItsFolderSynced) {
  Recorded recorded;
  ASSERT_EQ(ReplaceFile(At("out.hex"), "one"), std::nullopt);
  const std::string temp = folder.string() + "/TEMP";
#ifdef _WIN32
  // The rename writes through: it returns once the name is on the disk, no folder to sync.
  EXPECT_EQ(recorded.calls,
            (std::vector<Recorded::Entry>{
                {Call::Write, temp}, {Call::SyncFile, temp}, {Call::Rename, At("out.hex")}}));
#else
  EXPECT_EQ(recorded.calls, (std::vector<Recorded::Entry>{{Call::Write, temp},
                                                          {Call::SyncFile, temp},
                                                          {Call::Rename, At("out.hex")},
                                                          {Call::SyncFolder, folder.string()}}));
#endif
  EXPECT_EQ(Content(At("out.hex")), "one");
  EXPECT_EQ(Names(), std::set<std::string>{"out.hex"}) << "no temporary file is left";
}

TEST_F(DurableFileTest, AReplacementGoesThroughLinksAndKeepsTheBits) {
#ifdef _WIN32
  GTEST_SKIP() << "permission bits, the umask and symbolic links are POSIX's";
#else
  struct Case {
    std::string name;
    std::function<void()> before;
    std::string written;     // the file that must hold the new bytes
    mode_t bits;             // its permission bits afterwards
    std::string stillALink;  // a link that must stay a link, or empty
  };
  const mode_t fresh = [] {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
  }();
  const std::vector<Case> cases = {
      {"a new file gets the umask's bits", [] {}, "new.txt", fresh, ""},
      {"an existing file keeps its bits",
       [&] {
         std::ofstream(At("kept.txt")) << "old";
         chmod(At("kept.txt").c_str(), 0640);
       },
       "kept.txt", 0640, ""},
      {"a relative link is followed to its target, which keeps its bits",
       [&] {
         fs::create_directories(folder / "real");
         std::ofstream(folder / "real" / "target.txt") << "old";
         chmod((folder / "real" / "target.txt").c_str(), 0600);
         fs::create_symlink("real/target.txt", folder / "link.txt");
       },
       "real/target.txt", 0600, "link.txt"},
      {"a chain of links, the last one dangling, makes its target",
       [&] {
         fs::create_symlink("second.txt", folder / "first.txt");
         fs::create_symlink(folder / "made.txt", folder / "second.txt");
       },
       "made.txt", fresh, "first.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const std::string path = c.stillALink.empty() ? At(c.written) : At(c.stillALink);
    ASSERT_EQ(ReplaceFile(path, "new " + c.name), std::nullopt);
    EXPECT_EQ(Content(folder / c.written), "new " + c.name);
    struct stat status {};
    ASSERT_EQ(lstat(At(c.written).c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, c.bits);
    if (!c.stillALink.empty()) {
      EXPECT_TRUE(fs::is_symlink(folder / c.stillALink));
    }
  }
#endif
}

TEST_F(DurableFileTest, FilesThatMustBeRegularRefuseWhatIsNoneWithoutWaiting) {
#ifdef _WIN32
  const std::string device = "NUL";
#else
  const std::string device = "/dev/zero";
  ASSERT_EQ(mkfifo(At("fifo").c_str(), 0600), 0);
#endif
  fs::create_directories(folder / "folder");
  std::ofstream(At("long")) << std::string(100, '7');
  std::ofstream(At("short"), std::ios::binary) << "1234\n";
  struct Case {
    std::string path;
    std::string error;  // of reading it; empty: read
    std::string bytes;
  };
  std::vector<Case> cases = {
      {device, "it is a device, not a regular file", ""},
      {At("folder"), "it is a folder, not a regular file", ""},
      {At("short"), "", "1234\n"},
      {At("long"), "", std::string(33, '7')},  // one more than the limit: too long
  };
#ifndef _WIN32
  cases.push_back({At("fifo"), "it is a FIFO, not a regular file", ""});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ReadResult read = ReadRegularFile(c.path, 32);
    EXPECT_FALSE(read.missing);
    EXPECT_EQ(read.error, c.error);
    EXPECT_EQ(read.bytes, c.bytes);
    if (!c.error.empty() && c.path != device) {
      // Nor is one replaced: the FIFO or folder stays what it is.
      PendingFile file;
      EXPECT_EQ(file.Begin(c.path), c.error);
    }
  }
  EXPECT_TRUE(ReadRegularFile(At("none"), 32).missing);
#ifndef _WIN32
  EXPECT_TRUE(fs::is_fifo(At("fifo")));
#endif
}

TEST_F(DurableFileTest, ANewFileTakesTheFirstFreeNameAndNeverOneThatIsTaken) {
  std::ofstream(At("out-1.hex")) << "keep me";
#ifdef _WIN32
  std::ofstream(At("out-2.hex")) << "keep me too";
#else
  fs::create_symlink("nowhere", folder / "out-2.hex");  // a dangling link takes its name too
#endif
  const auto name = [&](std::size_t index) {
    return At("out-" + std::to_string(index + 1) + ".hex");
  };
  // Threads (as the stations of a folder do) write at once: each gets a name of its own.
  constexpr int kWriters = 8;
  std::vector<std::string> chosen(kWriters);
  std::vector<std::thread> threads;
  for (int writer = 0; writer < kWriters; ++writer) {
    threads.emplace_back([&, writer] {
      PendingFile file;
      ASSERT_EQ(file.Begin(name(0)), std::nullopt);
      EXPECT_EQ(file.CreateNew("writer " + std::to_string(writer), name, chosen[writer]),
                std::nullopt);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(Content(At("out-1.hex")), "keep me");
#ifdef _WIN32
  EXPECT_EQ(Content(At("out-2.hex")), "keep me too");
#else
  EXPECT_TRUE(fs::is_symlink(folder / "out-2.hex"));
#endif
  std::set<std::string> names;
  for (int writer = 0; writer < kWriters; ++writer) {
    names.insert(chosen[writer]);
    EXPECT_EQ(Content(chosen[writer]), "writer " + std::to_string(writer));
  }
  EXPECT_EQ(names.size(), std::size_t{kWriters});
  EXPECT_EQ(names.count(name(0)) + names.count(name(1)), 0u);
  EXPECT_EQ(Names().size(), std::size_t{kWriters + 2}) << "no temporary file is left";
}

TEST_F(DurableFileTest, AppendsAreWholeLinesAndEndALineThatAnEarlierRunBrokeOff) {
  struct Case {
    std::string name;
    std::string before;  // what the file holds, or "-" for no file
    std::string after;   // once "new" is appended
  };
  const std::vector<Case> cases = {
      {"no file", "-", "new\n"},
      {"an empty file", "", "new\n"},
      {"whole lines", "{\"a\":1}\n", "{\"a\":1}\nnew\n"},
      {"a line cut off", "{\"a\":1}\n{\"b\"", "{\"a\":1}\n{\"b\"\nnew\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = At("log-" + std::to_string(&c - cases.data()));
    if (c.before != "-")
      std::ofstream(path, std::ios::binary) << c.before;
    std::string error;
    auto file = LineFile::Open(path, LineFile::Start::Keep, true, error);
    ASSERT_NE(file, nullptr) << error;
    EXPECT_EQ(file->Append("new"), std::nullopt);
    EXPECT_EQ(Content(path), c.after);
  }
  // A trace empties its file; a pipe takes lines as a file does; a full device fails.
  std::ofstream(At("trace"), std::ios::binary) << "old\n{\"cut";
  std::string error;
  auto trace = LineFile::Open(At("trace"), LineFile::Start::Empty, false, error);
  ASSERT_NE(trace, nullptr) << error;
  EXPECT_EQ(trace->Append("first"), std::nullopt);
  EXPECT_EQ(Content(At("trace")), "first\n");

#ifdef _WIN32
  auto nothing = LineFile::Open("NUL", LineFile::Start::Empty, true, error);
  ASSERT_NE(nothing, nullptr) << error;
  EXPECT_EQ(nothing->Append("gone"), std::nullopt);
#else
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  auto piped = LineFile::Open("/proc/self/fd/" + std::to_string(pipeEnds[1]),
                              LineFile::Start::Empty, true, error);
  ASSERT_NE(piped, nullptr) << error;
  EXPECT_EQ(piped->Append("through"), std::nullopt);
  char got[9] = {};
  EXPECT_EQ(read(pipeEnds[0], got, 8), 8);
  EXPECT_EQ(std::string(got), "through\n");
  close(pipeEnds[0]);
  close(pipeEnds[1]);

  auto full = LineFile::Open("/dev/full", LineFile::Start::Keep, true, error);
  ASSERT_NE(full, nullptr) << error;
  EXPECT_EQ(full->Append("lost"), std::string("No space left on device"));
#endif
}

#ifdef _WIN32

// Windows's locks belong to the handle: a second one keeps out, like another process.
TEST_F(DurableFileTest, TheLockKeepsAnotherHolderOutUntilItIsLetGo) {
  const std::string lock = At("serial.txt.lock");
  {
    FileLock::Taken held = FileLock::Take(lock, true);
    ASSERT_NE(held.lock, nullptr) << held.error;
    const FileLock::Taken busy = FileLock::Take(lock, false);
    EXPECT_TRUE(busy.busy);
    EXPECT_EQ(busy.lock, nullptr);
  }
  const FileLock::Taken next = FileLock::Take(lock, false);
  EXPECT_NE(next.lock, nullptr) << next.error;
  EXPECT_TRUE(fs::exists(lock));
}

#else

TEST_F(DurableFileTest, TheLockKeepsOtherProcessesOutAndOutlivesNoKilledHolder) {
  const std::string lock = At("serial.txt.lock");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);  // never kill(-1) below
  if (holder == 0) {
    // Takes the lock, says so, and waits to be killed with it held.
    FileLock::Taken taken = FileLock::Take(lock, true);
    const char byte = taken.lock ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  const FileLock::Taken busy = FileLock::Take(lock, false);
  EXPECT_TRUE(busy.busy);
  EXPECT_EQ(busy.lock, nullptr);
  kill(holder, SIGKILL);
  int status = 0;
  waitpid(holder, &status, 0);
  close(ready[0]);
  close(ready[1]);
  // The killed holder's lock went with it; the lock file stays for the next one.
  const FileLock::Taken next = FileLock::Take(lock, false);
  EXPECT_NE(next.lock, nullptr) << next.error;
  EXPECT_TRUE(fs::exists(lock));
}

#endif

}  // namespace
}  // namespace vantro::durable
