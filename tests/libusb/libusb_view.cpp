/*
 * Lists the matching devices through a libusb context that each view owns. Every call of List asks
 * libusb anew, and place and address are copied out before the device list is freed, so the result
 * outlives it.
 */
#include "tests/libusb/libusb_view.h"

#include <libusb.h>

#include <array>

namespace vantro::testing {
namespace {

// "1-4.2": the bus number, then the ports from the root hub down, as Linux names the place.
std::string PlaceOf(libusb_device* device) {
  std::array<std::uint8_t, 8> ports{};
  const int depth = libusb_get_port_numbers(device, ports.data(), ports.size());
  std::string place = std::to_string(libusb_get_bus_number(device));
  // On an error depth is negative, the loop does not run, and the place is the bus number alone.
  for (int i = 0; i < depth; ++i) {
    place += i == 0 ? '-' : '.';
    place += std::to_string(ports[static_cast<std::size_t>(i)]);
  }
  return place;
}

}  // namespace

LibusbView::LibusbView() {
  if (libusb_init(&context_) != LIBUSB_SUCCESS)
    context_ = nullptr;
}

LibusbView::~LibusbView() {
  if (context_ != nullptr)
    libusb_exit(context_);
}

std::vector<ListedDevice> LibusbView::List() const {
  std::vector<ListedDevice> listed;
  if (context_ == nullptr)
    return listed;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context_, &list);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) == LIBUSB_SUCCESS &&
        descriptor.idVendor == 0x04D8 && descriptor.idProduct == 0xFF0B) {
      listed.push_back(ListedDevice{PlaceOf(list[i]), libusb_get_device_address(list[i])});
    }
  }
  // A negative count is an error and leaves no list to free. The 1 also drops the list's reference
  // to each device.
  if (count >= 0)
    libusb_free_device_list(list, 1);
  return listed;
}

LibusbVersionNumbers LibusbVersionInUse() {
  const libusb_version* version = libusb_get_version();
  return LibusbVersionNumbers{version->major, version->minor, version->micro};
}

}  // namespace vantro::testing
