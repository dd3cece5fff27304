// What the libusb end-to-end tests share: an emulated device served by umockdev, the real
// libusb backend over it, and the window's handlers over a session with the real transport and
// operations, driving a recording window.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulated_device.h"
#include "emulator/umockdev_bus.h"
#include "operations/operations.h"
#include "operations/session.h"
#include "tests/libusb/place_library.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/recording_window.h"
#include "transport/libusb_library.h"
#include "ui/window_handlers.h"

struct libusb_context;

namespace vantro::testing {

struct UsbRig {
  explicit UsbRig(DeviceMode mode = DeviceMode::Bootloader, UmockdevBusOptions options = {},
                  Chip chip = Chip::Pic18F4550, LibusbOptions libusbOptions = {});

  // Runs detection and forgets its packets.
  void DetectAndClearRecording();

  EmulatedDevice device;
  UmockdevBus bus;  // before the library: the device is on the bus when libusb starts
  LibusbLibrary library;
  RecordingWindow window;
  WindowHandlers handlers{library, window};
  Session& session = handlers.session();
  std::vector<std::chrono::milliseconds>& sleeps = window.waits;  // recorded, not waited
};

// One of several devices on the bus with the host side that drives it from a thread of its
// own: the emulated device on its own clock (a real-time clock when given), its bus port, and
// a session over the libusb backend that talks only to the device at that port. The device
// starts off the bus: make every BusDevice of a test, then plug them in (PlugIn).
struct BusDevice {
  explicit BusDevice(Chip chip = Chip::Pic18F4550, UmockdevBusOptions options = {},
                     DeviceClock* clock = nullptr);

  EmulatedDevice device;
  UmockdevBus bus;
  PlaceLibrary library{bus.place()};
  RecordingWindow window;
  WindowHandlers handlers{library, window};
  Session& session = handlers.session();
};

// Plugs the devices in, in this order and in the given mode, and waits until every rig's
// library knows of all of them.
void PlugIn(const std::vector<BusDevice*>& rigs, DeviceMode mode = DeviceMode::Bootloader);

// A libusb context of its own, made before the device leaves, that watches the bus while the
// library under test handles no event: libusb takes a departing device off the list of every
// context at once and queues the news for each, so once this context no longer counts the
// device, the library under test has the news waiting.
class BusWatch {
 public:
  BusWatch();
  ~BusWatch();
  BusWatch(const BusWatch&) = delete;
  BusWatch& operator=(const BusWatch&) = delete;

  // Waits, for some seconds at most, until no 04d8:ff0b is listed.
  void AwaitDeparture();

 private:
  libusb_context* context_ = nullptr;
};

// Lets the calling thread act as a user without access to the device node: the node loses its
// permissions, and a root process (CI) also gives up its file-system privileges for the time.
class WithoutNodeAccess {
 public:
  explicit WithoutNodeAccess(UmockdevBus& bus);
  ~WithoutNodeAccess();
  WithoutNodeAccess(const WithoutNodeAccess&) = delete;
  WithoutNodeAccess& operator=(const WithoutNodeAccess&) = delete;

 private:
  UmockdevBus& bus_;
  bool droppedPrivileges_ = false;
};

}  // namespace vantro::testing
