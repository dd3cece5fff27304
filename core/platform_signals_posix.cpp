// The requests to stop on Linux: SIGINT, SIGTERM and SIGHUP, each taken by one handler that
// asks StopRequestRule what it means. While the handler runs, all three are blocked, so that
// the handler of one never runs inside that of another; the one that ends the process is raised
// again with its default action, which takes effect when the handler returns.
#include <signal.h>
#include <time.h>

#include <array>
#include <cerrno>

#include "core/platform_signals.h"

namespace vantro {
namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
static_assert(SIGINT == kStopInterrupt && SIGTERM == kStopTerminate && SIGHUP == kStopHangUp);

StopRequestRule gRule;
StopRequestTargets gTargets;
std::array<struct sigaction, kSignals.size()> gPrevious{};

void OnStopSignal(int number) {
  const int saved = errno;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t nanoseconds =
      static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  switch (gRule.Arrived(nanoseconds)) {
    case StopRequestEffect::Stop:
      if (gTargets.number != nullptr)
        gTargets.number->store(number);
      if (gTargets.stop != nullptr)
        gTargets.stop->store(true);
      if (gTargets.notify != nullptr)
        gTargets.notify(number);
      break;
    case StopRequestEffect::Repeat:
      break;
    case StopRequestEffect::End: {
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      sigemptyset(&fallback.sa_mask);
      sigaction(number, &fallback, nullptr);
      raise(number);  // blocked until this handler returns
      break;
    }
  }
  errno = saved;
}

}  // namespace

StopRequests::StopRequests(StopRequestTargets targets) {
  gRule.Reset();
  gTargets = targets;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int number : kSignals)
    sigaddset(&action.sa_mask, number);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    sigaction(kSignals[i], &action, &gPrevious[i]);
}

StopRequests::~StopRequests() {
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    sigaction(kSignals[i], &gPrevious[i], nullptr);
  gTargets = StopRequestTargets{};
}

void KeepRunningWhenAPipeCloses() {
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace vantro
