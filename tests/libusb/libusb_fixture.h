// What the libusb end-to-end tests share: an emulated device served by umockdev, the real
// libusb backend over it, and the window's handlers over a session with the real transport and
// operations, driving a recording window.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulated_device.h"
#include "operations/operations.h"
#include "operations/session.h"
#include "rigs/umockdev/umockdev_bus.h"
#include "tests/libusb/libusb_view.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/recording_window.h"
#include "transport/libusb_library.h"
#include "ui/window_handlers.h"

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
// a session over a libusb backend bound to that port's place, so that it talks only to the
// device there. The device starts off the bus: make every BusDevice of a test, then plug them
// in (PlugIn).
struct BusDevice {
  explicit BusDevice(Chip chip = Chip::Pic18F4550, UmockdevBusOptions options = {},
                     DeviceClock* clock = nullptr);

  EmulatedDevice device;
  UmockdevBus bus;
  LibusbLibrary library{std::make_shared<LibusbContext>(), bus.place()};
  RecordingWindow window;
  WindowHandlers handlers{library, window};
  Session& session = handlers.session();
};

// Plugs the devices in, in this order and in the given mode, and waits until every rig's
// library has heard of its device.
void PlugIn(const std::vector<BusDevice*>& rigs, DeviceMode mode = DeviceMode::Bootloader);

// Detection until `found` says the device answered as expected. libusb hears of a device that
// left or joined the bus from its hot-plug monitor, on a thread of its own, and a detection
// that comes before the news still sees the old device (whose exchange then fails as gone):
// detects again, as a user presses "Detect Bootloader" once more. No time limit: the ctest
// time-out ends a test whose device never answers.
void DetectUntil(WindowHandlers& handlers, const std::function<bool()>& found);

// The place ("1-2") and device number of every 04d8:ff0b that libusb lists, as a context of
// its own sees the bus.
std::vector<ListedDevice> ListedDevices();

// A libusb context of its own, made before the bus changes, that watches the bus while the
// library under test handles no event: libusb takes a departing device off the list of every
// context at once and queues the news for each, so once this context no longer counts the
// device, the library under test has the news waiting. Libusb's hot-plug monitor is one for
// the process: what this context has heard, every context has.
class BusWatch {
 public:
  BusWatch();
  ~BusWatch();
  BusWatch(const BusWatch&) = delete;
  BusWatch& operator=(const BusWatch&) = delete;

  // Waits until no 04d8:ff0b is listed.
  void AwaitDeparture();
  // Waits until the device of the bus is listed at its place under the device number it has
  // now: the monitor has taken every event of the bus so far.
  void AwaitArrival(UmockdevBus& bus);

 private:
  LibusbView view_;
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
