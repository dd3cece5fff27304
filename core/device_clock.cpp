/*
 * Sleeps until device time is due; the shared clock starts at its first use.
 */
#include "core/device_clock.h"

#include <thread>

namespace vantro {

void RealTimeClock::WaitUntil(DeviceDuration due) {
  std::this_thread::sleep_until(start_ + due);
}

DeviceClock& WallClock() {
  static RealTimeClock clock;
  return clock;
}

}  // namespace vantro
