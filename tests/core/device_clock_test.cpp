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

// The emulated device paces every exchange by such waits, most of them shorter than a
// millisecond; a wait that returns early (a coarse system sleep) makes the pacing too fast.
TEST(RealTimeClock, NowIsNeverBeforeTheDueTimeAfterAWait) {
  RealTimeClock clock;
  for (const DeviceDuration step :
       {DeviceDuration(std::chrono::microseconds(1)), DeviceDuration(std::chrono::microseconds(90)),
        DeviceDuration(std::chrono::microseconds(999)), DeviceDuration(milliseconds(1)),
        DeviceDuration(std::chrono::microseconds(1500)), DeviceDuration(milliseconds(5))}) {
    for (int repeat = 0; repeat < 20; ++repeat) {
      const DeviceDuration due = clock.Now() + step;
      clock.WaitUntil(due);
      ASSERT_GE(clock.Now(), due) << "a wait of " << step.count() << " ns, repeat " << repeat;
    }
  }
}

}  // namespace
}  // namespace vantro
