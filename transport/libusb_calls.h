// The libusb calls of the libusb backend, in this project's own types: results as an enum,
// contexts, devices and device handles as opaque pointers, descriptors as plain structs. Each
// function makes the one libusb call its name says (or the few that one job takes, such as
// listing the bus) and hands back what libusb said, unchanged; what a result means for the
// device is decided by the callers (LibusbLibrary, LibusbContext).
//
// libusb_calls.cpp is the one file that includes libusb's header. On Windows that header
// brings windows.h, whose macros INVALID_HANDLE_VALUE and ERROR_* have the names of the USB
// library seam's constants; this header includes neither, so that the seam and its backend
// are compiled with the seam's names only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace vantro::libusb {

// libusb's results, with libusb's values (0 and the negative LIBUSB_ERROR_* codes).
enum class Result : int {
  Success = 0,
  Io = -1,
  InvalidParam = -2,
  Access = -3,
  NoDevice = -4,
  NotFound = -5,
  Busy = -6,
  Timeout = -7,
  Overflow = -8,
  Pipe = -9,
  Interrupted = -10,
  NoMem = -11,
  NotSupported = -12,
  Other = -99,
};

// libusb's name of a result: "LIBUSB_ERROR_PIPE".
const char* ErrorName(Result result);

struct Version {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t micro = 0;
  std::uint16_t nano = 0;
};
// The version of the libusb in use (the one loaded, not the one compiled against).
Version LibraryVersion();

// libusb's objects, never looked into: pointers to them are handed back as they came.
struct Context;
struct Device;
struct DeviceHandle;

struct DeviceUnref {
  void operator()(Device* device) const;
};
struct HandleClose {
  void operator()(DeviceHandle* handle) const;
};
// A reference to a device (libusb_ref_device), dropped with the object.
using DeviceRef = std::unique_ptr<Device, DeviceUnref>;
// An opened device (libusb_open), closed with the object.
using HandleRef = std::unique_ptr<DeviceHandle, HandleClose>;

// Contexts and their events.
Result Init(Context** context);
void Exit(Context* context);
// Handles the context's events for up to `timeout` (zero: the pending ones, without waiting),
// returning early once one was handled.
void HandleEvents(Context* context, std::chrono::microseconds timeout);

// Hot-plug news, where the platform has it: arrivals and departures of any device.
bool HasHotplug();
class HotplugListener {
 public:
  // Called on the thread that handles the context's events; `left` for a departure.
  virtual void HotplugEvent(Device* device, bool left) = 0;

 protected:
  ~HotplugListener() = default;
};
// The listener hears every arrival and departure until DeregisterHotplug(context, *handle).
Result RegisterHotplug(Context* context, HotplugListener* listener, int* handle);
void DeregisterHotplug(Context* context, int handle);

// A device of the bus whose descriptor names the vendor and product asked for.
struct ListedDevice {
  DeviceRef device;
  std::uint8_t bus = 0;
  std::vector<std::uint8_t> ports;  // from the root hub down
};
// The devices of the bus that match vendor and product, each referenced, in libusb's order
// (a device whose descriptor cannot be read matches nothing). *soughtPresent tells whether
// `sought` (any device) is still on the bus. False when the bus could not be listed.
bool ListDevices(Context* context, std::uint16_t vendor, std::uint16_t product, Device* sought,
                 std::vector<ListedDevice>* matching, bool* soughtPresent);

// USB's transfer types, as an endpoint descriptor's attributes give them.
enum class TransferType : std::uint8_t {
  Control = 0,
  Isochronous = 1,
  Bulk = 2,
  Interrupt = 3,
};
struct EndpointDescriptor {
  std::uint8_t address = 0;
  TransferType type = TransferType::Control;
};
struct InterfaceSetting {
  int number = 0;
  int alternate = 0;
  std::vector<EndpointDescriptor> endpoints;
};
// The settings of the active configuration, interface by interface and within an interface
// in the order of its alternate settings, from the descriptors the system already holds.
Result ActiveConfigInterfaces(Device* device, std::vector<InterfaceSetting>* settings);

// Opening and claiming.
Result Open(Device* device, HandleRef* handle);
// True when a kernel driver is bound to the interface (libusb says 1); false for none, and
// where libusb knows of no drivers.
bool KernelDriverActive(DeviceHandle* handle, int interfaceNumber);
Result DetachKernelDriver(DeviceHandle* handle, int interfaceNumber);
Result ClaimInterface(DeviceHandle* handle, int interfaceNumber);
Result ReleaseInterface(DeviceHandle* handle, int interfaceNumber);
Result SetAlternateSetting(DeviceHandle* handle, int interfaceNumber, int alternate);
Result ClearHalt(DeviceHandle* handle, std::uint8_t endpoint);

// Synchronous transfers: the endpoint's direction decides whether data is read or written;
// *transferred is the number of bytes that went, also when the transfer failed.
Result BulkTransfer(DeviceHandle* handle, std::uint8_t endpoint, unsigned char* data, int length,
                    int* transferred, unsigned timeoutMs);
Result InterruptTransfer(DeviceHandle* handle, std::uint8_t endpoint, unsigned char* data,
                         int length, int* transferred, unsigned timeoutMs);

}  // namespace vantro::libusb
