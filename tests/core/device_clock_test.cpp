/*
 * Checks the two clocks through Now and their waits: the virtual one against exact times, since
 * only waits move it, the real one only against a lower bound, since real time runs on between the
 * calls.
 */
#include "core/device_clock.h"

#include <gtest/gtest.h>

namespace vantro {
namespace {

using std::chrono::milliseconds;

TEST(VirtualClock, AdvancesOnlyByWaitsAndNeverGoesBack) {
  VirtualClock clock;
  EXPECT_EQ(clock.Now(), DeviceDuration::zero());
  clock.Wait(milliseconds(3));
  clock.Wait(milliseconds(2));
  EXPECT_EQ(clock.Now(), milliseconds(5));
  clock.WaitUntil(milliseconds(1));  // already past: no effect
  EXPECT_EQ(clock.Now(), milliseconds(5));
  clock.WaitUntil(milliseconds(2000));
  EXPECT_EQ(clock.Now(), milliseconds(2000));
}

TEST(RealTimeClock, WaitReturnsOnceTheDueTimeHasPassed) {
  RealTimeClock clock;
  const DeviceDuration due = clock.Now() + milliseconds(5);
  clock.WaitUntil(due);
  EXPECT_GE(clock.Now(), due);
}

}  // namespace
}  // namespace vantro
