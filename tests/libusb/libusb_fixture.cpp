#include "tests/libusb/libusb_fixture.h"

#include <sys/fsuid.h>
#include <unistd.h>

namespace vantro::testing {

UsbRig::UsbRig(DeviceMode mode, UmockdevBusOptions options, Chip chip)
    : device(chip, 4, mode), bus(device, options) {
  session.sleep = [this](std::chrono::milliseconds duration) { sleeps.push_back(duration); };
}

void UsbRig::DetectAndClearRecording() {
  CheckForUsbKolvat(session);
  auto lock = bus.Lock();
  device.ClearRecording();
}

WithoutNodeAccess::WithoutNodeAccess(UmockdevBus& bus) : bus_(bus) {
  bus_.SetNodeAccessible(false);
  if (geteuid() == 0) {
    // Only this thread's file-system identity changes; without it root opens any node.
    setfsuid(65534);
    droppedPrivileges_ = true;
  }
}

WithoutNodeAccess::~WithoutNodeAccess() {
  if (droppedPrivileges_)
    setfsuid(0);
  bus_.SetNodeAccessible(true);
}

}  // namespace vantro::testing
