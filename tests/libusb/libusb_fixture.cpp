#include "tests/libusb/libusb_fixture.h"

#include <libusb.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <utility>

namespace vantro::testing {

UsbRig::UsbRig(DeviceMode mode, UmockdevBusOptions options, Chip chip, LibusbOptions libusbOptions)
    : device(chip, 4, mode), bus(device, options), library(libusbOptions) {}

void UsbRig::DetectAndClearRecording() {
  handlers.CheckForUsbKolvat();
  auto lock = bus.Lock();
  device.ClearRecording();
}

namespace {

EmulatedDevice DetachedDevice(Chip chip, DeviceClock* clock) {
  EmulatedDevice device(chip, 4, DeviceMode::Detached);
  if (clock != nullptr)
    device.UseClock(*clock);
  return device;
}

}  // namespace

BusDevice::BusDevice(Chip chip, UmockdevBusOptions options, DeviceClock* clock)
    : device(DetachedDevice(chip, clock)), bus(device, options) {}

void PlugIn(const std::vector<BusDevice*>& rigs, DeviceMode mode) {
  for (BusDevice* rig : rigs)
    rig->bus.Plug(mode);
  // Each context has heard of every device before the sessions start.
  for (BusDevice* rig : rigs) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (std::all_of(rigs.begin(), rigs.end(),
                      [rig](BusDevice* other) { return rig->library.Finds(other->bus.place()); })) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Each library opens its device once, one after the other, before the threads start: it
  // keeps it from then on, and no open of one thread meets another's.
  for (BusDevice* rig : rigs) {
    const PipeHandle pipe =
        rig->library.MPUSBOpen(0, "vid_04d8&pid_ff0b", "\\MCHP_EP1", WriteDirection, 0);
    rig->library.MPUSBClose(pipe);
  }
}

BusWatch::BusWatch() {
  if (libusb_init(&context_) != LIBUSB_SUCCESS)
    context_ = nullptr;
}

BusWatch::~BusWatch() {
  if (context_ != nullptr)
    libusb_exit(context_);
}

void BusWatch::AwaitDeparture() {
  ASSERT_NE(context_, nullptr);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    std::size_t matching = 0;
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor descriptor{};
      if (libusb_get_device_descriptor(list[i], &descriptor) == LIBUSB_SUCCESS &&
          descriptor.idVendor == 0x04D8 && descriptor.idProduct == 0xFF0B) {
        ++matching;
      }
    }
    libusb_free_device_list(list, 1);
    if (matching == 0)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "libusb did not hear of the departure";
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
