// The requests to stop that a program gets from outside: Ctrl+C, a termination request and a
// hang-up (on Linux SIGINT, SIGTERM and SIGHUP). The first asks the program to stop at its next
// safe point. The same request, or another of the three, within a second of the first counts as
// that one: coreutils timeout signals a program and then its whole process group, a group kill
// reaches it twice, a service manager may send a hang-up right after a termination request. Only
// one that comes later ends the process at once, as that request's default action does.
//
// This is the one place that knows how the platform delivers those requests; the rule of the
// second request (StopRequestRule) is the same everywhere.
#pragma once

#include <atomic>
#include <cstdint>

namespace vantro {

// The numbers of the three requests, as a POSIX shell adds them to 128 for the exit status of a
// program that they ended: 130, 143, 129.
inline constexpr int kStopInterrupt = 2;   // Ctrl+C, SIGINT
inline constexpr int kStopTerminate = 15;  // SIGTERM
inline constexpr int kStopHangUp = 1;      // SIGHUP: the terminal or the SSH session went away

// What a request that arrives means.
enum class StopRequestEffect {
  Stop,    // the first: stop at the next safe point
  Repeat,  // within a second of the first: the same request again
  End,     // later: end the process now
};

// The rule, without a clock of its own, so that it can be tried at any time stamps. Lock-free:
// it is asked from a signal handler, on whatever thread the request arrives.
class StopRequestRule {
 public:
  static constexpr std::int64_t kSameRequestNanoseconds = 1'000'000'000;

  // A request at the time (nanoseconds of a monotonic clock).
  StopRequestEffect Arrived(std::int64_t nowNanoseconds);
  // As if no request had arrived yet.
  void Reset() { first_ = kNone; }

 private:
  static constexpr std::int64_t kNone = INT64_MIN;
  static_assert(std::atomic<std::int64_t>::is_always_lock_free);
  std::atomic<std::int64_t> first_{kNone};
};

// Where the first request goes. Each target may be left out.
struct StopRequestTargets {
  std::atomic<bool>* stop = nullptr;   // set
  std::atomic<int>* number = nullptr;  // its number (kStopInterrupt, ...)
  // Called with its number, where the request arrives: in a signal handler on Linux, so it may
  // only do what is safe there (write a byte to a descriptor).
  void (*notify)(int number) = nullptr;
};

// Takes the three requests for the process as long as it exists, and puts back what was there
// before when it goes. Only one may exist at a time.
class StopRequests {
 public:
  explicit StopRequests(StopRequestTargets targets);
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;
};

// A write to a pipe whose reader has gone fails (EPIPE) instead of ending the process, so that
// the program can stop at a safe point and say so.
void KeepRunningWhenAPipeCloses();

}  // namespace vantro
