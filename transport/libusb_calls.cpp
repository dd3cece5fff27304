#include "transport/libusb_calls.h"

#include <libusb.h>
#include <sys/time.h>

#include <array>
#include <memory>

namespace vantro::libusb {
namespace {

static_assert(static_cast<int>(Result::Success) == LIBUSB_SUCCESS);
static_assert(static_cast<int>(Result::Io) == LIBUSB_ERROR_IO);
static_assert(static_cast<int>(Result::InvalidParam) == LIBUSB_ERROR_INVALID_PARAM);
static_assert(static_cast<int>(Result::Access) == LIBUSB_ERROR_ACCESS);
static_assert(static_cast<int>(Result::NoDevice) == LIBUSB_ERROR_NO_DEVICE);
static_assert(static_cast<int>(Result::NotFound) == LIBUSB_ERROR_NOT_FOUND);
static_assert(static_cast<int>(Result::Busy) == LIBUSB_ERROR_BUSY);
static_assert(static_cast<int>(Result::Timeout) == LIBUSB_ERROR_TIMEOUT);
static_assert(static_cast<int>(Result::Overflow) == LIBUSB_ERROR_OVERFLOW);
static_assert(static_cast<int>(Result::Pipe) == LIBUSB_ERROR_PIPE);
static_assert(static_cast<int>(Result::Interrupted) == LIBUSB_ERROR_INTERRUPTED);
static_assert(static_cast<int>(Result::NoMem) == LIBUSB_ERROR_NO_MEM);
static_assert(static_cast<int>(Result::NotSupported) == LIBUSB_ERROR_NOT_SUPPORTED);
static_assert(static_cast<int>(Result::Other) == LIBUSB_ERROR_OTHER);
static_assert(static_cast<int>(TransferType::Control) == LIBUSB_ENDPOINT_TRANSFER_TYPE_CONTROL);
static_assert(static_cast<int>(TransferType::Isochronous) ==
              LIBUSB_ENDPOINT_TRANSFER_TYPE_ISOCHRONOUS);
static_assert(static_cast<int>(TransferType::Bulk) == LIBUSB_ENDPOINT_TRANSFER_TYPE_BULK);
static_assert(static_cast<int>(TransferType::Interrupt) == LIBUSB_ENDPOINT_TRANSFER_TYPE_INTERRUPT);

// The opaque types stand for libusb's own: a pointer goes out as it came in.
libusb_context* Native(Context* context) {
  return reinterpret_cast<libusb_context*>(context);
}
libusb_device* Native(Device* device) {
  return reinterpret_cast<libusb_device*>(device);
}
libusb_device_handle* Native(DeviceHandle* handle) {
  return reinterpret_cast<libusb_device_handle*>(handle);
}
Device* Own(libusb_device* device) {
  return reinterpret_cast<Device*>(device);
}

// A libusb result (a code, or a count when not negative) as this project's enum.
Result Of(int result) {
  return static_cast<Result>(result);
}

int LIBUSB_CALL OnHotplugEvent(libusb_context* /*context*/, libusb_device* device,
                               libusb_hotplug_event event, void* user) {
  static_cast<HotplugListener*>(user)->HotplugEvent(Own(device),
                                                    event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
  return 0;  // stay registered
}

}  // namespace

const char* ErrorName(Result result) {
  return libusb_error_name(static_cast<int>(result));
}

Version LibraryVersion() {
  const libusb_version* version = libusb_get_version();
  return Version{version->major, version->minor, version->micro, version->nano};
}

void DeviceUnref::operator()(Device* device) const {
  libusb_unref_device(Native(device));
}

void HandleClose::operator()(DeviceHandle* handle) const {
  libusb_close(Native(handle));
}

Result Init(Context** context) {
  libusb_context* native = nullptr;
  const Result result = Of(libusb_init(&native));
  *context = reinterpret_cast<Context*>(native);
  return result;
}

void Exit(Context* context) {
  libusb_exit(Native(context));
}

void HandleEvents(Context* context, std::chrono::microseconds timeout) {
  timeval wait{static_cast<decltype(timeval::tv_sec)>(timeout.count() / 1000000),
               static_cast<decltype(timeval::tv_usec)>(timeout.count() % 1000000)};
  libusb_handle_events_timeout_completed(Native(context), &wait, nullptr);
}

bool HasHotplug() {
  return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
}

Result RegisterHotplug(Context* context, HotplugListener* listener, int* handle) {
  return Of(libusb_hotplug_register_callback(
      Native(context),
      static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                        LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
      0, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
      OnHotplugEvent, listener, handle));
}

void DeregisterHotplug(Context* context, int handle) {
  libusb_hotplug_deregister_callback(Native(context), handle);
}

bool ListDevices(Context* context, std::uint16_t vendor, std::uint16_t product, Device* sought,
                 std::vector<ListedDevice>* matching, bool* soughtPresent) {
  matching->clear();
  *soughtPresent = false;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(Native(context), &list);
  if (count < 0)
    return false;
  for (ssize_t i = 0; i < count; ++i) {
    if (list[i] == Native(sought))
      *soughtPresent = true;
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS ||
        descriptor.idVendor != vendor || descriptor.idProduct != product) {
      continue;
    }
    ListedDevice listed;
    listed.bus = libusb_get_bus_number(list[i]);
    // USB 3 allows a depth of 7 ports below the root hub.
    std::array<std::uint8_t, 8> ports{};
    const int depth = libusb_get_port_numbers(list[i], ports.data(), ports.size());
    if (depth > 0)
      listed.ports.assign(ports.begin(), ports.begin() + depth);
    listed.device.reset(Own(libusb_ref_device(list[i])));
    matching->push_back(std::move(listed));
  }
  libusb_free_device_list(list, 1);
  return true;
}

Result ActiveConfigInterfaces(Device* device, std::vector<InterfaceSetting>* settings) {
  settings->clear();
  libusb_config_descriptor* raw = nullptr;
  const int result = libusb_get_active_config_descriptor(Native(device), &raw);
  if (result != LIBUSB_SUCCESS)
    return Of(result);
  const std::unique_ptr<libusb_config_descriptor, void (*)(libusb_config_descriptor*)> config(
      raw, libusb_free_config_descriptor);
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& described = config->interface[i];
    for (int a = 0; a < described.num_altsetting; ++a) {
      const libusb_interface_descriptor& setting = described.altsetting[a];
      InterfaceSetting entry;
      entry.number = setting.bInterfaceNumber;
      entry.alternate = setting.bAlternateSetting;
      for (int e = 0; e < setting.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
        entry.endpoints.push_back(EndpointDescriptor{
            endpoint.bEndpointAddress, static_cast<TransferType>(endpoint.bmAttributes & 0x03)});
      }
      settings->push_back(std::move(entry));
    }
  }
  return Result::Success;
}

Result Open(Device* device, HandleRef* handle) {
  libusb_device_handle* raw = nullptr;
  const int result = libusb_open(Native(device), &raw);
  if (result == LIBUSB_SUCCESS)
    handle->reset(reinterpret_cast<DeviceHandle*>(raw));
  return Of(result);
}

bool KernelDriverActive(DeviceHandle* handle, int interfaceNumber) {
  return libusb_kernel_driver_active(Native(handle), interfaceNumber) == 1;
}

Result DetachKernelDriver(DeviceHandle* handle, int interfaceNumber) {
  return Of(libusb_detach_kernel_driver(Native(handle), interfaceNumber));
}

Result ClaimInterface(DeviceHandle* handle, int interfaceNumber) {
  return Of(libusb_claim_interface(Native(handle), interfaceNumber));
}

Result ReleaseInterface(DeviceHandle* handle, int interfaceNumber) {
  return Of(libusb_release_interface(Native(handle), interfaceNumber));
}

Result SetAlternateSetting(DeviceHandle* handle, int interfaceNumber, int alternate) {
  return Of(libusb_set_interface_alt_setting(Native(handle), interfaceNumber, alternate));
}

Result ClearHalt(DeviceHandle* handle, std::uint8_t endpoint) {
  return Of(libusb_clear_halt(Native(handle), endpoint));
}

Result BulkTransfer(DeviceHandle* handle, std::uint8_t endpoint, unsigned char* data, int length,
                    int* transferred, unsigned timeoutMs) {
  return Of(libusb_bulk_transfer(Native(handle), endpoint, data, length, transferred, timeoutMs));
}

Result InterruptTransfer(DeviceHandle* handle, std::uint8_t endpoint, unsigned char* data,
                         int length, int* transferred, unsigned timeoutMs) {
  return Of(
      libusb_interrupt_transfer(Native(handle), endpoint, data, length, transferred, timeoutMs));
}

}  // namespace vantro::libusb
