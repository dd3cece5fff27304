#include <gtest/gtest.h>

#include "tests/libusb/libusb_fixture.h"
#include "transport/command_packets.h"

namespace vantro::testing {
namespace {

TEST(LibusbLibrary, ReadsTheBootloaderVersionThroughBothPipes) {
  UsbRig rig;
  PipeTransport& link = rig.session.link;
  ASSERT_TRUE(link.DetectDevices());
  link.DeviceFound = true;
  EXPECT_EQ(SendReadVersion(link), kExchangeComplete);
  EXPECT_EQ(link.ReceiveBuffer[3], 1);
  EXPECT_EQ(link.ReceiveBuffer[2], 4);
}

}  // namespace
}  // namespace vantro::testing
