#include "core/platform_signals.h"

#include "core/platform_signals_layer.h"

namespace vantro {
namespace {

StopRequestRule gRule;
StopRequestTargets gTargets;

}  // namespace

StopRequestEffect StopRequestRule::Arrived(std::int64_t nowNanoseconds) {
  std::int64_t first = kNone;
  if (first_.compare_exchange_strong(first, nowNanoseconds))
    return StopRequestEffect::Stop;
  // A request taken on another thread a moment earlier may carry a later time stamp.
  return nowNanoseconds - first < kSameRequestNanoseconds ? StopRequestEffect::Repeat
                                                          : StopRequestEffect::End;
}

StopRequestEffect stop_requests::Arrived(int number, std::int64_t nowNanoseconds) {
  const StopRequestEffect effect = gRule.Arrived(nowNanoseconds);
  if (effect == StopRequestEffect::Stop) {
    // The number before the flag: a safe point that sees the flag finds the number set.
    if (gTargets.number != nullptr)
      gTargets.number->store(number);
    if (gTargets.stop != nullptr)
      gTargets.stop->store(true);
    if (gTargets.notify != nullptr)
      gTargets.notify(number);
  }
  return effect;
}

StopRequests::StopRequests(StopRequestTargets targets) {
  gRule.Reset();
  gTargets = targets;
  stop_requests::TakeRequests();
}

StopRequests::~StopRequests() {
  stop_requests::GiveBackRequests();
  gTargets = StopRequestTargets{};
}

}  // namespace vantro
