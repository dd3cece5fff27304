// The requests to stop: the first asks to stop, the same or another within a second counts as
// that one, a later one ends the process at once; the handlers that were there before come back.
#include "core/platform_signals.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include <utility>
#include <vector>

namespace vantro {
namespace {

constexpr std::int64_t kSecond = StopRequestRule::kSameRequestNanoseconds;

TEST(StopRequestRuleTest, OnlyARequestASecondAfterTheFirstEndsTheProcess) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> times;
    std::vector<StopRequestEffect> effects;
  };
  using E = StopRequestEffect;
  const std::int64_t start = 7 * kSecond + 123;
  const std::vector<Case> cases = {
      {"one", {start}, {E::Stop}},
      {"timeout: the program, then its group", {start, start}, {E::Stop, E::Repeat}},
      {"the last moment of the second", {start, start + kSecond - 1}, {E::Stop, E::Repeat}},
      {"a second later", {start, start + kSecond}, {E::Stop, E::End}},
      {"repeats do not move the second on",
       {start, start + kSecond / 2, start + kSecond - 1, start + kSecond},
       {E::Stop, E::Repeat, E::Repeat, E::End}},
      {"another thread's earlier stamp taken later", {start, start - 5}, {E::Stop, E::Repeat}},
      {"the clock's first moments", {0, kSecond - 1, kSecond}, {E::Stop, E::Repeat, E::End}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    StopRequestRule rule;
    std::vector<StopRequestEffect> effects;
    for (const std::int64_t time : each.times)
      effects.push_back(rule.Arrived(time));
    EXPECT_EQ(effects, each.effects);
  }
  StopRequestRule rule;
  rule.Arrived(start);
  rule.Reset();
  EXPECT_EQ(rule.Arrived(start + 2 * kSecond), E::Stop);
}

#ifndef _WIN32

std::int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::atomic<int> gNotified{0};
void Notify(int number) {
  gNotified = number;
}

void Untouched(int) {}

// Real signals to this process: the first sets the targets, the repeats within the second do
// nothing (the process lives on), and the handler that was there before comes back.
TEST(StopRequestsTest, ASignalTwiceAndAnotherWithinTheSecondAreOneRequest) {
  struct sigaction before {};
  before.sa_handler = Untouched;
  sigemptyset(&before.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGHUP, &before, &saved), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> number{0};
  gNotified = 0;
  {
    const StopRequests requests({&stop, &number, Notify});
    raise(SIGTERM);
    EXPECT_TRUE(stop.load());
    EXPECT_EQ(number.load(), SIGTERM);
    EXPECT_EQ(gNotified.load(), SIGTERM);
    gNotified = 0;
    raise(SIGTERM);
    raise(SIGHUP);
    EXPECT_EQ(number.load(), SIGTERM);
    EXPECT_EQ(gNotified.load(), 0);
  }
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGHUP, &saved, &after), 0);
  EXPECT_EQ(after.sa_handler, Untouched);
}

// A child process, so that the end it meets is its own: a second request a second after the
// first ends it, by that request's signal, as the default action would. One child for each
// signal of the second request, all of them at once: each waits its second on the clock.
TEST(StopRequestsTest, ARequestAfterTheSecondEndsTheProcessByItsSignal) {
  std::vector<std::pair<int, pid_t>> children;
  for (const int second : {SIGINT, SIGTERM, SIGHUP}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<bool> stop{false};
      const StopRequests requests({&stop, nullptr, nullptr});
      raise(SIGTERM);
      if (!stop.load())
        _exit(3);
      // The time passes on the clock that the rule reads; this is the case under test, not a
      // wait for something else to happen.
      const std::int64_t due = MonotonicNanoseconds() + kSecond + kSecond / 10;
      while (MonotonicNanoseconds() < due) {
        const timespec pause{0, 50'000'000};
        nanosleep(&pause, nullptr);
      }
      raise(second);
      _exit(4);  // not reached: the signal ends the process when the handler returns
    }
    children.emplace_back(second, child);
  }
  for (const auto& [second, child] : children) {
    SCOPED_TRACE(second);
    int result = 0;
    ASSERT_EQ(waitpid(child, &result, 0), child);
    ASSERT_TRUE(WIFSIGNALED(result)) << "exit status " << WEXITSTATUS(result);
    EXPECT_EQ(WTERMSIG(result), second);
  }
}

#else

TEST(StopRequestsTest, NeedsAConsoleOfItsOwn) {
  GTEST_SKIP() << "console control events reach every process of a console: they are not sent "
                  "from inside a test program (the rule they follow is tested above)";
}

#endif

}  // namespace
}  // namespace vantro
