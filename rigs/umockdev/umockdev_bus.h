// Serves EmulatedDevices to libusb through umockdev: each device appears in a mock sysfs and
// /dev as 04d8:ff0b on bus 1, at a port of its own (/sys/devices/usb1/1-N: libusb reports bus 1,
// port path N, the place "1-N"), and an ioctl handler answers the usbdevfs requests of its
// device node (claim and release, submit, reap and discard of bulk or interrupt URBs), carrying
// each OUT URB to EmulatedDevice::ReceivePacket and answering IN URBs from TakeReply.
//
// The process must run with libumockdev-preload.so loaded (umockdev-wrapper). The mock testbed
// is process-wide and lives until exit, so that it exists before the first libusb_init and
// after the last libusb_exit. One UmockdevBus object serves one device at one port; several
// may exist at once, each at another port. A reset of the device or a hand-over to the
// bootloader re-enumerates it at the same port under a new device number, as a real one does.
// Device numbers are handed out process-wide from 2 to 127 and taken again once the node of a
// device that left is closed; like the kernel, the bus refuses a claim of an interface that
// another client (another program) holds, with EBUSY, and releases the claim when the client
// closes the node or its program ends, also when it is killed in the middle of an ioctl.
//
// The parts: umockdev_testbed.h (the process-wide testbed, its lock, ports, device numbers and
// timer), umockdev_device.h (the device at its port and its enumerations), umockdev_usbdevfs.h
// (the ioctl handler of its nodes and the clients' URBs).
//
// Device time. Each transfer charges the device's time model on the device's own clock, and
// its URB becomes reapable when that clock has reached the transfer's end: a counting clock is
// advanced there at once; on a real-time clock the bus's timer thread completes the URB when
// the time has come. In the same way a device that reset comes back once the time it is away
// has passed on its clock. umockdev runs the handlers of every device on one thread, so they
// never wait: the devices' times run side by side, not in turn.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/emulated_device.h"
#include "rigs/umockdev/umockdev_bus_options.h"

namespace vantro {

class UmockdevBus {
 public:
  // True when the umockdev preload library is active in this process.
  static bool Available();

  explicit UmockdevBus(EmulatedDevice& device, UmockdevBusOptions options = {});
  ~UmockdevBus();
  UmockdevBus(const UmockdevBus&) = delete;
  UmockdevBus& operator=(const UmockdevBus&) = delete;

  // The handler works on the device from umockdev's thread, the timer from its own: hold this
  // lock to look at the device or change it from another thread. It is the lock of the whole
  // bus, so hold it briefly.
  std::unique_lock<std::mutex> Lock();

  // Where the device hangs: the port number, and the place "1-N" that libusb's bus number and
  // port path give.
  unsigned port() const;
  std::string place() const;

  // The device leaves the bus (as if unplugged), or comes back in the given mode under a new
  // device number. With an urbStatus other than -ENODEV, a client that still has the node open
  // gets its URBs accepted and ended with that status (-EIO, -EPROTO: the low-level bus errors
  // a host controller reports for a device that has just gone) instead of refused.
  void Unplug(int urbStatus = -ENODEV);
  void Plug(DeviceMode mode);

  // The next `count` URBs end with the given status without reaching the device, which stays
  // on the bus (-EIO, -EPROTO: a disturbance on the cable).
  void FailNextUrbs(int status, std::size_t count = 1);

  // Makes the device node unreadable for its owner and the group (as for a user without the
  // udev rule), or readable again.
  void SetNodeAccessible(bool accessible);

  // "/dev/bus/usb/001/NNN" of the device as it is attached now ("" while it is not).
  std::string DeviceNode();
  // How often the device has come onto the bus (the first time included).
  std::size_t enumerations();
  UsbTrafficCounts traffic();
  // With recordTransfers: every transfer so far, in the order they were submitted.
  std::vector<UsbTransferTime> transferTimes();

  struct State;  // the device on the bus (umockdev_device.h)

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vantro
