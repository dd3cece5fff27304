#include "tests/libusb/place_library.h"

#include <libusb.h>

#include <array>
#include <utility>

namespace vantro {

namespace {

constexpr std::uint16_t kVendor = 0x04D8;
constexpr std::uint16_t kProduct = 0xFF0B;

bool IsVantroDevice(libusb_device* device) {
  libusb_device_descriptor descriptor{};
  return libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS &&
         descriptor.idVendor == kVendor && descriptor.idProduct == kProduct;
}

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
    if (IsVantroDevice(list[i]))
      listed.push_back(ListedDevice{PlaceOf(list[i]), libusb_get_device_address(list[i])});
  }
  if (count >= 0)
    libusb_free_device_list(list, 1);
  return listed;
}

// The instance of a library that names the places of its devices itself (in instance order).
template <typename Library>
requires requires(Library& library) {
  library.DevicePlaces("");
}
std::optional<std::uint32_t> InstanceIn(Library& library, libusb_context* /*lookup*/,
                                        const std::string& place) {
  const std::vector<std::string> places = library.DevicePlaces("vid_04d8&pid_ff0b");
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (places[i] == place)
      return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

// Otherwise the library numbers the matching devices in the order of libusb's device list.
// A context lists the devices it found at its start in an order of its own, and puts each that
// arrives later in front; so contexts made before the devices are plugged, and fed the same
// hot-plug events, list them alike (BusDevice plugs its device only when asked to).
template <typename Library>
std::optional<std::uint32_t> InstanceIn(Library& /*library*/, libusb_context* lookup,
                                        const std::string& place) {
  const std::vector<ListedDevice> listed = ListIn(lookup);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].place == place)
      return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

}  // namespace

PlaceLibrary::PlaceLibrary(std::string place) : place_(std::move(place)) {
  if (libusb_init(&lookup_) != LIBUSB_SUCCESS)
    lookup_ = nullptr;
}

PlaceLibrary::~PlaceLibrary() {
  if (lookup_ != nullptr)
    libusb_exit(lookup_);
}

std::optional<std::uint32_t> PlaceLibrary::InstanceAtPlace() {
  return Finds(place_);
}

std::optional<std::uint32_t> PlaceLibrary::Finds(const std::string& place) {
  if (lookup_ == nullptr)
    return std::nullopt;
  return InstanceIn(library, lookup_, place);
}

std::uint32_t PlaceLibrary::MPUSBGetDeviceCount(const char* deviceId) {
  const std::uint32_t count = library.MPUSBGetDeviceCount(deviceId);
  return count > 0 && InstanceAtPlace() ? 1 : 0;
}

PipeHandle PlaceLibrary::MPUSBOpen(std::uint32_t /*instance*/, const char* deviceId,
                                   const char* endpoint, std::uint32_t direction,
                                   std::uint32_t reserved) {
  // While the library keeps the device it opened, the instance it was opened under keeps it
  // (others may have joined or left meanwhile): no need to look again. An open that found no
  // device, or opened one anew, is checked against the place as the bus stands now, and done
  // again under the instance found there when another device's arrival or departure had
  // renumbered them.
  if (!instance_)
    instance_ = InstanceAtPlace();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::size_t opens = library.deviceOpens();
    // No device there: an instance that no device has fails as the library fails it.
    const PipeHandle pipe = library.MPUSBOpen(instance_.value_or(~std::uint32_t{0}), deviceId,
                                              endpoint, direction, reserved);
    if (pipe != INVALID_HANDLE_VALUE && library.deviceOpens() == opens)
      return pipe;
    const std::optional<std::uint32_t> now = InstanceAtPlace();
    if (now == instance_)
      return pipe;
    library.MPUSBClose(pipe);
    instance_ = now;
  }
  return INVALID_HANDLE_VALUE;
}

std::vector<ListedDevice> ListedDevices() {
  libusb_context* context = nullptr;
  if (libusb_init(&context) != LIBUSB_SUCCESS)
    return {};
  std::vector<ListedDevice> listed = ListIn(context);
  libusb_exit(context);
  return listed;
}

}  // namespace vantro
