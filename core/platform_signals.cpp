#include "core/platform_signals.h"

namespace vantro {

StopRequestEffect StopRequestRule::Arrived(std::int64_t nowNanoseconds) {
  std::int64_t first = kNone;
  if (first_.compare_exchange_strong(first, nowNanoseconds))
    return StopRequestEffect::Stop;
  // A request taken on another thread a moment earlier may carry a later time stamp.
  return nowNanoseconds - first < kSameRequestNanoseconds ? StopRequestEffect::Repeat
                                                          : StopRequestEffect::End;
}

}  // namespace vantro
