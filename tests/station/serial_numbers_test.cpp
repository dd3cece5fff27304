// Serial numbers: the option's text, where the number may go, its bytes in the image, the
// allocator across threads and runs, and a serial file that never hands a number out twice,
// whenever the program holding it is killed.
#include "station/serial_numbers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#ifndef _WIN32
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/chip.h"
#include "core/durable_file.h"
#include "station/board_log.h"
#include "tests/support/flat_json.h"

namespace vantro {
namespace {

namespace fs = std::filesystem;

struct PlanCase {
  std::string text;
  std::optional<SerialPlan> plan;  // none: refused
  std::string error;               // the refusal's text, where it is checked exactly
};

TEST(SerialPlanTest, TheOptionTakesAnAlignedAddressOfTheAreaAndDecimalOrHexNumbers) {
  const std::vector<PlanCase> cases = {
      {"0x7FF0", SerialPlan{0x7FF0, 1, 1}, ""},
      {"2048:1000", SerialPlan{0x0800, 1000, 1}, ""},
      {"0x1000:0x10:5", SerialPlan{0x1000, 16, 5}, ""},
      {"0X7FFC:4294967294", SerialPlan{0x7FFC, 0xFFFFFFFE, 1}, ""},
      {"0x7FFC:0xFFFFFFFF", std::nullopt,
       "--serial: the numbers end at 4294967294 (0xFFFFFFFE); 0xFFFFFFFF is what a chip "
       "without a number reads"},
      {"0x1002", std::nullopt, "--serial: the address 0x1002 is not aligned to 4"},
      {"0x7FFE", std::nullopt,  // its 4 bytes would reach past the end
       "--serial: the address 0x7FFE lies outside the application area 0x0800..0x7FFF"},
      {"0x07FC", std::nullopt,
       "--serial: the address 0x07FC lies outside the application area 0x0800..0x7FFF"},
      {"0x8000", std::nullopt,
       "--serial: the address 0x8000 lies outside the application area 0x0800..0x7FFF"},
      {"0x1000:1:0", std::nullopt, "--serial: the step must be at least 1"},
      {"0x1000:a", std::nullopt,
       "--serial takes ADDR[:START[:STEP]] (e.g. 0x7FF0:1000:1), not \"0x1000:a\""},
      {"0x1000:1:2:3", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"0x1000:", std::nullopt, ""},
      {"0x1000:4294967296", std::nullopt, ""},
      {"0x:1", std::nullopt, ""},
      {"-4096", std::nullopt, ""},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseSerialPlan(c.text);
    if (c.plan) {
      ASSERT_TRUE(std::holds_alternative<SerialPlan>(parsed)) << std::get<std::string>(parsed);
      const SerialPlan& plan = std::get<SerialPlan>(parsed);
      EXPECT_EQ(plan.address, c.plan->address);
      EXPECT_EQ(plan.start, c.plan->start);
      EXPECT_EQ(plan.step, c.plan->step);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      if (!c.error.empty()) {
        EXPECT_EQ(std::get<std::string>(parsed), c.error);
      }
    }
  }
}

TEST(SerialPlaceTest, TheNumberGoesOnlyInsideTheTargetsAreaAndOverNoDataOfTheFile) {
  static TPIC image;
  EraseTPIC(image);
  image.Flash[0x1002] = 0x00;  // the file's data at 0x1000..0x1003
  const std::uint32_t large = TargetFlashEnd(kTargetPic18F4550);
  const std::uint32_t small = TargetFlashEnd(kTargetPic18F4455);
  EXPECT_EQ(RefuseSerialPlace(image, 0x7FFC, large, false), std::nullopt);
  EXPECT_EQ(RefuseSerialPlace(image, 0x5FFC, small, false), std::nullopt);
  EXPECT_EQ(RefuseSerialPlace(image, 0x6000, small, false),
            "the serial number's address 0x6000 lies outside the application area "
            "0x0800..0x5FFF");
  EXPECT_EQ(RefuseSerialPlace(image, 0x1000, large, false),
            "the file holds data at the serial number's address 0x1000 (give "
            "--serial-overwrite to write the number over it)");
  EXPECT_EQ(RefuseSerialPlace(image, 0x1000, large, true), std::nullopt);
  EXPECT_EQ(RefuseSerialPlace(image, 0x1004, large, false), std::nullopt);
}

TEST(SerialPlaceTest, TheNumberStandsLittleEndianAndNothingElseChanges) {
  static TPIC image;
  static TPIC before;
  EraseTPIC(image);
  image.Flash[0x0FFF] = 0x11;
  image.Flash[0x1004] = 0x22;
  before = image;
  EXPECT_FALSE(FlashBlockUsed(image, 0x1000));
  StampSerial(image, 0x1000, 0x12345678);
  EXPECT_TRUE(FlashBlockUsed(image, 0x1000)) << "the number's block is written with --only-used";
  const std::array<std::uint8_t, 4> expected = {0x78, 0x56, 0x34, 0x12};
  for (std::uint32_t offset = 0; offset < 4; ++offset)
    EXPECT_EQ(image.Flash[0x1000 + offset], expected[offset]);
  for (std::uint32_t address = 0; address < image.Flash.size(); ++address) {
    if (address < 0x1000 || address > 0x1003) {
      ASSERT_EQ(image.Flash[address], before.Flash[address]) << address;
    }
  }
  EXPECT_EQ(SerialFromBytes(std::span<const std::uint8_t, 4>(expected)), 0x12345678u);
  EXPECT_EQ(SerialText(1042), "#1042");
}

TEST(SerialNumbersTest, ThreadsTakeEachNumberOnceInStepsFromTheStart) {
  SerialNumbers numbers(SerialPlan{0x7FF0, 1000, 5});
  constexpr int kThreads = 8;
  constexpr int kTakes = 200;
  std::vector<std::vector<std::uint32_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTakes; ++i) {
        const SerialNumbers::Taken one = numbers.Take();
        ASSERT_TRUE(one.number);
        taken[t].push_back(*one.number);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  std::vector<std::uint32_t> all;
  for (const auto& each : taken) {
    EXPECT_TRUE(std::is_sorted(each.begin(), each.end()));
    all.insert(all.end(), each.begin(), each.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), std::size_t{kThreads * kTakes});
  for (std::size_t k = 0; k < all.size(); ++k)
    ASSERT_EQ(all[k], 1000 + 5 * k);
  EXPECT_EQ(numbers.Next(), 1000u + 5u * kThreads * kTakes);
}

TEST(SerialNumbersTest, PastTheLastNumberNoneIsHandedOut) {
  struct Case {
    std::uint32_t start;
    std::uint32_t step;
    std::vector<std::uint32_t> handedOut;
  };
  const std::vector<Case> cases = {
      {0xFFFFFFFD, 1, {0xFFFFFFFD, 0xFFFFFFFE}},
      {0xFFFFFFFC, 3, {0xFFFFFFFC}},
      {0xFFFFFFFE, 0xFFFFFFFF, {0xFFFFFFFE}},
  };
  for (const Case& c : cases) {
    SerialNumbers numbers(SerialPlan{0x7FF0, c.start, c.step});
    for (const std::uint32_t expected : c.handedOut)
      EXPECT_EQ(numbers.Take().number, expected);
    const SerialNumbers::Taken past = numbers.Take();
    EXPECT_FALSE(past.number);
    EXPECT_TRUE(past.exhausted);
    EXPECT_EQ(numbers.Next(), std::nullopt);
    EXPECT_TRUE(numbers.Take().exhausted) << "and it stays so";
  }
}

class SerialFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("vantro-serial-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    file = (folder / "serial.txt").string();
  }
  void TearDown() override { fs::remove_all(folder); }

  std::string Content() const {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  SerialNumbers Open(const SerialPlan& plan) {
    auto opened = SerialNumbers::WithFile(plan, file);
    if (auto* error = std::get_if<std::string>(&opened)) {
      ADD_FAILURE() << *error;
      return SerialNumbers(plan);
    }
    return std::move(std::get<SerialNumbers>(opened));
  }

  fs::path folder;
  std::string file;
};

TEST_F(SerialFileTest, TheFileKeepsTheNextNumberAcrossRuns) {
  const SerialPlan plan{0x7FF0, 100, 10};
  {
    SerialNumbers numbers = Open(plan);
    EXPECT_EQ(numbers.Next(), 100u) << "START while the file does not exist";
    EXPECT_FALSE(fs::exists(file)) << "nothing is written before a number is taken";
    EXPECT_EQ(numbers.Take().number, 100u);
    EXPECT_EQ(Content(), "110\n") << "the next number is in the file before 100 is used";
    EXPECT_EQ(numbers.Take().number, 110u);
  }
  EXPECT_EQ(Content(), "120\n");
  EXPECT_FALSE(fs::exists(file + ".new"));
  SerialNumbers again = Open(SerialPlan{0x7FF0, 1, 10});
  EXPECT_EQ(again.Take().number, 120u) << "the file's number, not START";

  std::ofstream(file) << "4294967296\n";
  EXPECT_TRUE(Open(plan).Take().exhausted);
  std::ofstream(file) << "0xFF\n";
  EXPECT_EQ(std::get<std::string>(SerialNumbers::WithFile(plan, file)),
            "the serial file " + file + " holds no next number");
}

TEST_F(SerialFileTest, ANumberThatCannotBeReadOrMadeDurableIsNotHandedOut) {
  SerialNumbers numbers = Open(SerialPlan{0x7FF0, 7, 1});
  fs::create_directories(file);  // the file's place is taken by a folder
  const SerialNumbers::Taken taken = numbers.Take();
  EXPECT_FALSE(taken.number);
  EXPECT_FALSE(taken.exhausted);
  EXPECT_EQ(taken.error,
            "cannot read the serial file " + file + ": it is a folder, not a regular file");
}

// What is no regular file is refused at once, named with what it is (a FIFO or a device is
// never read, so nothing waits for a writer or reads on without end); more than a number is
// no serial file either.
TEST_F(SerialFileTest, OnlyARegularFileOfANumberIsASerialFile) {
#ifdef _WIN32
  const std::string device = "NUL";
#else
  const std::string device = "/dev/zero";
  const std::string fifo = (folder / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
#endif
  const std::string longer = (folder / "long").string();
  std::ofstream(longer) << std::string(40, '1') << "\n";
  const SerialPlan plan{0x7FF0, 1, 1};
  struct Case {
    std::string path;
    std::string error;
  };
  std::vector<Case> cases = {
      {device, "cannot read the serial file " + device + ": it is a device, not a regular file"},
      {longer, "the serial file " + longer + " holds no next number"},
  };
#ifndef _WIN32
  cases.push_back(
      {fifo, "cannot read the serial file " + fifo + ": it is a FIFO, not a regular file"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto opened = SerialNumbers::WithFile(plan, c.path);
    ASSERT_TRUE(std::holds_alternative<std::string>(opened));
    EXPECT_EQ(std::get<std::string>(opened), c.error);
  }
#ifndef _WIN32
  EXPECT_TRUE(fs::is_fifo(fifo));
#endif
}

// A serial file that is a symbolic link (to a file on a shared folder, say) advances its
// target: the link stays a link, and its lock stands beside the target.
TEST_F(SerialFileTest, ALinkedSerialFileAdvancesItsTarget) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows";
#endif
  fs::create_directories(folder / "shared");
  std::ofstream(folder / "shared" / "serial.txt") << "500\n";
  fs::create_symlink("shared/serial.txt", file);
  SerialNumbers numbers = Open(SerialPlan{0x7FF0, 1, 2});
  EXPECT_EQ(numbers.Take().number, 500u);
  EXPECT_EQ(numbers.Take().number, 502u);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(Content(), "504\n");
  EXPECT_TRUE(fs::exists(folder / "shared" / "serial.txt.lock"));
}

// What the layer does for one number, in order: the number after it is in the file, the
// file and its folder synced, under the file's lock, before the number is handed out.
TEST_F(SerialFileTest, TheFileAndItsFolderAreSyncedUnderTheLockBeforeANumberIsHandedOut) {
  struct Recorder : durable::CallObserver {
    std::vector<std::string> calls;
    void Called(durable::Call call, const std::string& path) override {
      static const char* const kNames[] = {"lock",   "unlock", "read",        "write",   "sync",
                                           "rename", "link",   "sync folder", "truncate"};
      const std::string name = fs::path(path).filename().string();
      calls.push_back(std::string(kNames[static_cast<int>(call)]) + " " +
                      (name.rfind(".vantro-", 0) == 0 ? "TEMP" : name));
    }
  } recorder;
  std::ofstream(file) << "41\n";
  SerialNumbers numbers = Open(SerialPlan{0x7FF0, 1, 1});
  durable::CallObserver* before = durable::ObserveCalls(&recorder);
  const SerialNumbers::Taken taken = numbers.Take();
  durable::ObserveCalls(before);
  EXPECT_EQ(taken.number, 41u);
#ifdef _WIN32
  // The rename writes through: no folder to sync after it.
  EXPECT_EQ(recorder.calls,
            (std::vector<std::string>{"lock serial.txt.lock", "read serial.txt", "write TEMP",
                                      "sync TEMP", "rename serial.txt", "unlock serial.txt.lock"}));
#else
  const std::string folderName = folder.filename().string();
  EXPECT_EQ(recorder.calls,
            (std::vector<std::string>{"lock serial.txt.lock", "read serial.txt", "write TEMP",
                                      "sync TEMP", "rename serial.txt", "sync folder " + folderName,
                                      "unlock serial.txt.lock"}));
#endif
  EXPECT_EQ(Content(), "42\n");
}

#ifndef _WIN32
// The program itself, run as a station that takes numbers from the serial file until it is
// killed, each reported on descriptor 3 once taken. A fresh process, not a fork of this
// threaded one, so that nothing it inherits can hold it.
pid_t SpawnTaker(const std::string& file, int reportFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, reportFd, 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=SerialFileTaker.TakesNumbersUntilKilled";
  const std::string variable = "VANTRO_SERIAL_TAKER=" + file;
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                             nullptr};
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry)
    envp.push_back(*entry);
  envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// The station that the test below kills; of itself it does nothing.
TEST(SerialFileTaker, TakesNumbersUntilKilled) {
  const char* file = std::getenv("VANTRO_SERIAL_TAKER");
  if (file == nullptr)
    GTEST_SKIP() << "run by AStationKilledAtAnyPointNeverHandsANumberOutTwice";
  auto opened = SerialNumbers::WithFile(SerialPlan{0x7FF0, 1, 3}, file);
  ASSERT_TRUE(std::holds_alternative<SerialNumbers>(opened));
  SerialNumbers& numbers = std::get<SerialNumbers>(opened);
  for (;;) {
    const SerialNumbers::Taken taken = numbers.Take();
    ASSERT_TRUE(taken.number) << taken.error;
    const std::uint32_t number = *taken.number;
    ASSERT_EQ(write(3, &number, sizeof number), static_cast<ssize_t>(sizeof number));
  }
}

// A station killed at any moment: the numbers it has used (reported after Take returned, as a
// board is flashed only then) and those of the next run never meet, and every run's are
// increasing.
TEST_F(SerialFileTest, AStationKilledAtAnyPointNeverHandsANumberOutTwice) {
  const SerialPlan plan{0x7FF0, 1, 3};
  std::mt19937 random(20261220);
  // Each run is killed once it has reported `taken` numbers and `microseconds` more have
  // passed: before its first take, during a take (the file being written), between two.
  struct Kill {
    int taken;
    int microseconds;
  };
  std::vector<Kill> kills = {{0, 0},   {0, 20}, {0, 200}, {1, 0},   {1, 10},
                             {1, 100}, {2, 0},  {3, 30},  {5, 300}, {10, 0}};
  for (int extra = 0; extra < 12; ++extra) {
    kills.push_back({std::uniform_int_distribution<int>(0, 6)(random),
                     std::uniform_int_distribution<int>(0, 2000)(random)});
  }

  std::vector<std::uint32_t> used;  // by every run so far, in order
  for (const Kill& kill_at : kills) {
    SCOPED_TRACE("killed after " + std::to_string(kill_at.taken) + " numbers and " +
                 std::to_string(kill_at.microseconds) + " us");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = SpawnTaker(file, report[1]);
    ASSERT_GT(child, 0);
    close(report[1]);
    std::vector<std::uint32_t> run;
    std::uint32_t number = 0;
    while (static_cast<int>(run.size()) < kill_at.taken &&
           read(report[0], &number, sizeof number) == sizeof number)
      run.push_back(number);
    if (kill_at.microseconds > 0)
      usleep(static_cast<useconds_t>(kill_at.microseconds));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended by itself with " << WEXITSTATUS(status);
    while (read(report[0], &number, sizeof number) == sizeof number)
      run.push_back(number);
    close(report[0]);
    EXPECT_TRUE(std::is_sorted(run.begin(), run.end()));
    if (!run.empty() && !used.empty()) {
      EXPECT_GT(run.front(), used.back()) << "a number of an earlier run came again";
    }
    used.insert(used.end(), run.begin(), run.end());
    // Whatever moment the kill came at, the file holds a number a restart can take.
    auto reopened = SerialNumbers::WithFile(plan, file);
    ASSERT_TRUE(std::holds_alternative<SerialNumbers>(reopened)) << std::get<std::string>(reopened);
    if (!used.empty()) {
      EXPECT_GT(std::get<SerialNumbers>(reopened).Next(), used.back());
    }
  }
  EXPECT_EQ(std::set<std::uint32_t>(used.begin(), used.end()).size(), used.size());
  for (const std::uint32_t number : used)
    EXPECT_EQ((number - plan.start) % plan.step, 0u);
  EXPECT_GE(used.size(), 30u);
}
#else
TEST_F(SerialFileTest, AStationKilledAtAnyPointNeverHandsANumberOutTwice) {
  GTEST_SKIP() << "needs posix_spawn, SIGKILL and /proc/self/exe: a POSIX-only fixture";
}
#endif

#ifndef _WIN32
// A station of several threads sharing a serial file and a log with other stations: each
// thread takes a number, gives it to a board that succeeds or (every third number) fails, and
// records the board in the log, over and over until the process is killed.
TEST(SerialFileTaker, ThreadsTakeAndRecordNumbersUntilKilled) {
  const char* file = std::getenv("VANTRO_SERIAL_SHARER");
  const char* log = std::getenv("VANTRO_SERIAL_SHARER_LOG");
  const char* threadCount = std::getenv("VANTRO_SERIAL_SHARER_THREADS");
  if (file == nullptr || log == nullptr || threadCount == nullptr)
    GTEST_SKIP() << "run by ProcessesAndThreadsSharingASerialFileNeverHandANumberOutTwice";
  auto opened = SerialNumbers::WithFile(SerialPlan{0x7FF0, 1000, 1}, file);
  ASSERT_TRUE(std::holds_alternative<SerialNumbers>(opened));
  SerialNumbers& numbers = std::get<SerialNumbers>(opened);
  auto openedLog = BoardLog::Open(log);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<BoardLog>>(openedLog));
  BoardLog& board = *std::get<std::unique_ptr<BoardLog>>(openedLog);
  std::vector<std::thread> threads;
  for (int t = 0; t < std::atoi(threadCount); ++t) {
    threads.emplace_back([&] {
      for (;;) {
        const SerialNumbers::Taken taken = numbers.Take();
        if (!taken.number)
          std::abort();
        const bool good = *taken.number % 3 != 0;
        BoardRecord record;
        record.boardObject = (good ? std::string(R"({"status":0,"result":"ok","serial":)")
                                   : std::string(R"({"status":1,"result":"failed","serial":)")) +
                             std::to_string(*taken.number) + "}";
        record.serialSkipped = !good;
        if (board.Append(record))
          std::abort();
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
}

pid_t SpawnSharer(const std::string& file, const std::string& log, int threads) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string filter =
      "--gtest_filter=SerialFileTaker.ThreadsTakeAndRecordNumbersUntilKilled";
  const std::vector<std::string> variables = {
      "VANTRO_SERIAL_SHARER=" + file, "VANTRO_SERIAL_SHARER_LOG=" + log,
      "VANTRO_SERIAL_SHARER_THREADS=" + std::to_string(threads)};
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                             nullptr};
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry)
    envp.push_back(*entry);
  for (const std::string& variable : variables)
    envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// Two and four stations, of one and of three threads, share one serial file and one log and
// are killed (kill -9) at random moments and started again. No number is ever on two records,
// and every number the file has passed is on a record (a good board's, or one that says it
// was skipped), but for those that a killed station held at the moment: at most one per
// thread of each kill.
TEST_F(SerialFileTest, ProcessesAndThreadsSharingASerialFileNeverHandANumberOutTwice) {
  struct Case {
    int processes;
    int threads;
  };
  std::mt19937 random(20270105);
  for (const Case c : {Case{2, 1}, Case{4, 1}, Case{2, 3}, Case{4, 3}}) {
    SCOPED_TRACE(std::to_string(c.processes) + " processes of " + std::to_string(c.threads) +
                 " threads");
    fs::remove(file);
    const std::string log = (folder / "boards.jsonl").string();
    fs::remove(log);
    std::vector<pid_t> running;
    // Never kill(-1): a failed spawn stops the test before any kill.
    for (int p = 0; p < c.processes; ++p) {
      running.push_back(SpawnSharer(file, log, c.threads));
      ASSERT_GT(running.back(), 0);
    }
    int kills = 0;
    for (int round = 0; round < 12; ++round) {
      usleep(std::uniform_int_distribution<useconds_t>(0, 30000)(random));
      const std::size_t victim =
          std::uniform_int_distribution<std::size_t>(0, running.size() - 1)(random);
      ASSERT_GT(running[victim], 0);
      kill(running[victim], SIGKILL);
      int status = 0;
      ASSERT_EQ(waitpid(running[victim], &status, 0), running[victim]);
      ASSERT_TRUE(WIFSIGNALED(status)) << "a station ended by itself: " << status;
      ++kills;
      running[victim] = SpawnSharer(file, log, c.threads);
      ASSERT_GT(running[victim], 0);
    }
    for (const pid_t pid : running) {
      kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status)) << "a station ended by itself: " << status;
      ++kills;
    }

    std::ifstream in(log);
    std::string line;
    std::set<std::uint32_t> recorded;
    std::size_t good = 0;
    std::size_t skipped = 0;
    while (std::getline(in, line)) {
      const auto record = testing::ParseFlatObject(line);
      ASSERT_TRUE(record) << "a line that is no record: " << line;
      const auto number = static_cast<std::uint32_t>(std::get<double>(record->at("serial")));
      EXPECT_TRUE(recorded.insert(number).second) << number << " was handed out twice";
      const bool failed = std::get<double>(record->at("status")) != 0;
      EXPECT_EQ(record->count("serial_skipped") == 1, failed) << line;
      (failed ? skipped : good) += 1;
    }
    std::ifstream serial(file);
    std::uint64_t next = 0;
    serial >> next;
    ASSERT_GE(next, 1000u);
    std::size_t lost = 0;
    for (std::uint64_t number = 1000; number < next; ++number)
      lost += recorded.count(static_cast<std::uint32_t>(number)) == 0 ? 1 : 0;
    EXPECT_LE(lost, static_cast<std::size_t>(kills * c.threads));
    EXPECT_EQ(recorded.size() + lost, next - 1000) << "a record beyond the file's number";
    EXPECT_GT(good, 0u);
    EXPECT_GT(skipped, 0u);
  }
}
#else
TEST_F(SerialFileTest, ProcessesAndThreadsSharingASerialFileNeverHandANumberOutTwice) {
  GTEST_SKIP() << "needs posix_spawn, SIGKILL and /proc/self/exe: a POSIX-only fixture";
}
#endif

}  // namespace
}  // namespace vantro
