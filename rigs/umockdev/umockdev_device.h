// One device on the umockdev bus, the object behind a UmockdevBus: the emulated device at its
// port of the root hub, its descriptors and sysfs record, its enumerations (each a device node
// under a device number of its own, served by the usbdevfs handler), its departures and
// returns, and the re-enumeration after a reset once the time it is away has passed on its
// clock. Internal to the umockdev adapter; everything here is used with the bus lock held.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulated_device.h"
#include "rigs/umockdev/umockdev_bus_options.h"
#include "rigs/umockdev/umockdev_usbdevfs.h"

namespace vantro::umockdev {

class UmockdevDevice final : public UsbdevfsDevice {
 public:
  // Takes a port of the bus and comes onto it when the device is attached.
  UmockdevDevice(EmulatedDevice& device, UmockdevBusOptions options);
  ~UmockdevDevice();
  UmockdevDevice(const UmockdevDevice&) = delete;
  UmockdevDevice& operator=(const UmockdevDevice&) = delete;

  EmulatedDevice& device;
  const UmockdevBusOptions options;
  const unsigned port;
  const std::string sysPath;

  EmulatedDevice& emulated() override { return device; }
  const UmockdevBusOptions& busOptions() const override { return options; }
  DeviceClock& clock() override { return device.clock(); }

  // The node that a client opened, if it is one of this device's.
  DeviceNode* NodeOf(UMockdevIoctlClient* client) override;
  // The device as attached now, if it is on the bus.
  DeviceNode* current() const { return current_; }
  std::size_t enumerations() const { return enumerations_; }

  // A new enumeration under a new device number, announced once its handler is attached.
  void AddEnumeration();
  // The current enumeration leaves the bus; its node stays until every client has closed it.
  void RemoveEnumeration(DeviceNode& node) override;
  void Unplug(int urbStatus);
  void Plug(DeviceMode mode);
  void SetNodeAccessible(bool accessible);

  // From the timer: what the device's clock has made due.
  void CompleteDue() override;

  // Callbacks that a request made due, to be run once the bus lock is let go (by whoever
  // took it to serve the request).
  std::vector<std::function<void()>> TakeDeferred() override;

  UsbdevfsHandler usbdevfs;

 private:
  // The device has reset: it leaves the bus now and comes back at the same port, under a new
  // device number, once the time it is away has passed on its clock.
  void Reenumerate();
  // Detaches the handler of a device that has left and whose node nobody holds open any more,
  // and gives its number back.
  void RetireLeftEnumerations();
  void Retire(DeviceNode& node);

  std::vector<std::unique_ptr<DeviceNode>> nodes_;
  DeviceNode* current_ = nullptr;
  std::size_t enumerations_ = 0;
  bool nodeAccessible_ = true;
  std::function<void(DeviceMode)> previousOnReset_;
  std::vector<std::function<void()>> deferred_;
  // While the device is away after a reset on a clock that runs by itself: when it is back.
  std::optional<DeviceDuration> replugAt_;
};

}  // namespace vantro::umockdev
