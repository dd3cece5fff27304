// Devices by their place over the emulated bus of several devices: the places, the instance a
// place has, what answers there, and following a device through a reset and a hand-over.
#include "operations/device_places.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/operations/operations_fixture.h"

namespace vantro::testing {
namespace {

using std::chrono::milliseconds;

// Puts three emulated devices on one library, where they appear as emu-1, emu-2 and emu-3 in list
// order, and runs the place functions against them. Two are bootloaders of different versions and
// the third runs application firmware, so an answer tells which device was reached. Waits asked of
// the reporter advance the devices' own clocks, which lets a followed device get through its reset
// while the operation polls.
class DevicePlacesTest : public ::testing::Test {
 protected:
  DevicePlacesTest() {
    // All three clocks move together, whichever device is being followed.
    reporter.onWait = [this](milliseconds duration) {
      for (EmulatedDevice* device : {&first, &second, &third})
        device->clock().Wait(duration);
    };
  }

  // Declaration order matters: the library takes the devices' addresses and the session takes the
  // library and the reporter, so each must be constructed before its user.
  EmulatedDevice first{Chip::Pic18F4550, 4};
  EmulatedDevice second{Chip::Pic18F4455, 5};
  EmulatedDevice third{Chip::Pic18F4550, 4, DeviceMode::Application};
  EmulatedLibrary library{std::vector<EmulatedDevice*>{&first, &second, &third}};
  RecordingReporter reporter;
  Session session{library, reporter};
};

TEST_F(DevicePlacesTest, FindsTheInstanceOfAPlaceAndWhatAnswersThere) {
  EXPECT_EQ(AttachedPlaces(library), (std::vector<std::string>{"emu-1", "emu-2", "emu-3"}));
  // Instances count from 0, so the second place gives 1.
  EXPECT_EQ(InstanceAt(library, "emu-2"), 1u);
  EXPECT_EQ(InstanceAt(library, "emu-9"), std::nullopt);

  EXPECT_EQ(ProbeDevice(library, 0).Text(), "bootloader v4");
  EXPECT_EQ(ProbeDevice(library, 1).Text(), "bootloader v5");
  const ProbeAnswer application = ProbeDevice(library, 2);
  EXPECT_EQ(application.answer, DeviceAnswer::Application);
  EXPECT_EQ(application.Text(), "application firmware");
  // A probe shows nothing.
  EXPECT_TRUE(reporter.events.empty());

  library.SetOpenFailure(ERROR_BUSY);
  const ProbeAnswer busy = ProbeDevice(library, 0);
  EXPECT_EQ(busy.answer, DeviceAnswer::Refused);
  EXPECT_EQ(busy.refused, OpenFailure::Busy);
  // The text does not tell a busy device from a silent one; the reason is found in `refused`.
  EXPECT_EQ(busy.Text(), "no answer");
  EXPECT_TRUE(reporter.notices.empty());
}

// A session on one of several devices talks to it through the library of its place, which
// sees that device alone.
TEST_F(DevicePlacesTest, DetectionRunsOnTheDeviceAtThePlace) {
  EmulatedLibrary atPlace(second, "emu-2");
  Session onSecond{atPlace, reporter};
  const DetectionResult& found = CheckForUsbKolvat(onSecond);
  EXPECT_EQ(found.version, 5);
  EXPECT_EQ(found.versionTarget, kTargetPic18F4455);
  EXPECT_EQ(AnswerText(found), "bootloader v5");
}

TEST_F(DevicePlacesTest, FollowsTheDeviceThroughAHandOverUntilTheBootloaderAnswers) {
  EmulatedLibrary atPlace(third, "emu-3");
  Session onThird{atPlace, reporter};
  ASSERT_EQ(CheckForUsbKolvat(onThird).answer, DeviceAnswer::Application);
  HandOverToBootloader(onThird);
  reporter.waits.clear();
  const FollowResult followed = FollowDevice(onThird, "emu-3", true, milliseconds(5000));
  EXPECT_TRUE(followed.found);
  EXPECT_EQ(followed.answer, "bootloader v4");
  EXPECT_TRUE(onThird.detection.bootloaderFound);
  // Every poll waits the interval, through the reporter.
  for (const milliseconds wait : reporter.waits)
    EXPECT_EQ(wait, kFollowPollInterval);
}

TEST_F(DevicePlacesTest, FollowingGivesUpAfterTheWaitOrOnAStop) {
  third.Detach();
  const FollowResult gone = FollowDevice(session, "emu-3", false, milliseconds(300));
  EXPECT_FALSE(gone.found);
  EXPECT_FALSE(gone.interrupted);
  // The 300 ms limit is used up by three poll intervals.
  EXPECT_EQ(reporter.waits, std::vector<milliseconds>(3, kFollowPollInterval));

  reporter.stop = true;
  // emu-1 is still attached, so the stop request is what keeps it from being found.
  const FollowResult stopped = FollowDevice(session, "emu-1", false, milliseconds(300));
  EXPECT_TRUE(stopped.interrupted);
  EXPECT_FALSE(stopped.found);
}

}  // namespace
}  // namespace vantro::testing
