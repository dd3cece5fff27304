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
    : device(chip, 4, mode), bus(device, options), library(libusbOptions) {
  session.sleep = [this](std::chrono::milliseconds duration) { sleeps.push_back(duration); };
}

void UsbRig::DetectAndClearRecording() {
  CheckForUsbKolvat(session);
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

namespace {

constexpr const char* kDeviceId = "vid_04d8&pid_ff0b";

// "1-4.2": the bus number, then the ports from the root hub down, as Linux names the place.
std::string PlaceOf(libusb_device* device) {
  std::array<std::uint8_t, 8> ports{};
  const int depth = libusb_get_port_numbers(device, ports.data(), ports.size());
  std::string place = std::to_string(libusb_get_bus_number(device));
  for (int i = 0; i < depth; ++i) {
    place += i == 0 ? '-' : '.';
    place += std::to_string(ports[static_cast<std::size_t>(i)]);
  }
  return place;
}

std::vector<ListedDevice> ListIn(libusb_context* context) {
  std::vector<ListedDevice> listed;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) == LIBUSB_SUCCESS &&
        descriptor.idVendor == 0x04D8 && descriptor.idProduct == 0xFF0B) {
      listed.push_back(ListedDevice{PlaceOf(list[i]), libusb_get_device_address(list[i])});
    }
  }
  if (count >= 0)
    libusb_free_device_list(list, 1);
  return listed;
}

void Pause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace

void PlugIn(const std::vector<BusDevice*>& rigs, DeviceMode mode) {
  for (BusDevice* rig : rigs)
    rig->bus.Plug(mode);
  for (BusDevice* rig : rigs) {
    while (rig->library.DevicePlaces(kDeviceId).empty())
      Pause();
  }
  // Each library opens its device once, one after the other, before the threads start: it
  // keeps it from then on, and no open of one thread meets another's.
  for (BusDevice* rig : rigs) {
    const PipeHandle pipe = rig->library.MPUSBOpen(0, kDeviceId, "\\MCHP_EP1", WriteDirection, 0);
    rig->library.MPUSBClose(pipe);
  }
}

void DetectUntil(Session& session, const std::function<bool()>& found) {
  for (;;) {
    CheckForUsbKolvat(session);
    if (found())
      return;
    Pause();
  }
}

std::vector<ListedDevice> ListedDevices() {
  libusb_context* context = nullptr;
  if (libusb_init(&context) != LIBUSB_SUCCESS)
    return {};
  std::vector<ListedDevice> listed = ListIn(context);
  libusb_exit(context);
  return listed;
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
  while (!ListIn(context_).empty())
    Pause();
}

void BusWatch::AwaitArrival(UmockdevBus& bus) {
  ASSERT_NE(context_, nullptr);
  const std::string node = bus.DeviceNode();
  ASSERT_FALSE(node.empty()) << "the device is not on the bus";
  const int address = std::stoi(node.substr(node.rfind('/') + 1));
  for (;;) {
    const std::vector<ListedDevice> listed = ListIn(context_);
    if (std::any_of(listed.begin(), listed.end(), [&](const ListedDevice& device) {
          return device.place == bus.place() && device.address == address;
        })) {
      return;
    }
    Pause();
  }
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
