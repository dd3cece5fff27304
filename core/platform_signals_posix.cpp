// The requests to stop on Linux: SIGINT, SIGTERM and SIGHUP, each taken by one handler that
// passes it on with the time (stop_requests::Arrived). While the handler runs, all three are
// blocked, so that the handler of one never runs inside that of another; the one that ends the
// process is raised again with its default action, which takes effect when the handler returns.
#include <signal.h>
#include <time.h>

#include <array>
#include <cerrno>

#include "core/platform_signals.h"
#include "core/platform_signals_layer.h"

namespace vantro {
namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
static_assert(SIGINT == kStopInterrupt && SIGTERM == kStopTerminate && SIGHUP == kStopHangUp);

std::array<struct sigaction, kSignals.size()> gPrevious{};

void OnStopSignal(int number) {
  const int saved = errno;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t nanoseconds =
      static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  if (stop_requests::Arrived(number, nanoseconds) == StopRequestEffect::End) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(number, &fallback, nullptr);
    raise(number);  // blocked until this handler returns
  }
  errno = saved;
}

}  // namespace

void stop_requests::TakeRequests() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int number : kSignals)
    sigaddset(&action.sa_mask, number);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    sigaction(kSignals[i], &action, &gPrevious[i]);
}

void stop_requests::GiveBackRequests() {
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    sigaction(kSignals[i], &gPrevious[i], nullptr);
}

void KeepRunningWhenAPipeCloses() {
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace vantro
