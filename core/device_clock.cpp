#include "core/device_clock.h"

#include <thread>

namespace vantro {

// One sleep is not enough: where the system's sleep has a coarse tick (Windows, where
// libstdc++ sleeps once for the steady clock's distance to the due time, rounded to the
// scheduler's milliseconds) it may return before the due time, and the paced exchanges would
// run fast. So it sleeps again until the clock shows the due time.
void RealTimeClock::WaitUntil(DeviceDuration due) {
  while (Now() < due)
    std::this_thread::sleep_until(start_ + due);
}

DeviceClock& WallClock() {
  static RealTimeClock clock;
  return clock;
}

}  // namespace vantro
