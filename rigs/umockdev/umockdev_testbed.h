// The process-wide side of the umockdev bus: the one mock testbed (sysfs and /dev) of the
// process with its root hub, the lock over everything on the bus, the root hub's ports and the
// bus's device numbers as devices take and give them back, and the timer that completes what
// a device's clock makes due. Internal to the umockdev adapter.
#pragma once

#include <umockdev.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/device_clock.h"

namespace vantro::umockdev {

// What the timer completes: a device on the bus, on a clock of its own (umockdev_device.h).
class ScheduledDevice {
 public:
  virtual DeviceClock& clock() = 0;
  // With the bus lock held: what the device's clock has made due.
  virtual void CompleteDue() = 0;

 protected:
  ~ScheduledDevice() = default;
};

inline constexpr int kBusNumber = 1;

// One process-wide lock over every device on the bus and the testbed they share: the handlers
// run on umockdev's thread, the timer on its own, the tests on theirs. Nobody waits while
// holding it, so it never makes one device's time wait for another's, and no callback of a
// user of the bus runs under it.
std::mutex& BusMutex();

// "bus/usb/001/NNN", the device node's name below /dev.
std::string NodeName(int devnum);

// The uevent record of a USB device for umockdev_testbed_add_from_string; withNode makes
// umockdev create the device node as an empty file.
std::string DeviceRecord(const std::string& sysPath, int devnum, const std::string& descriptors,
                         const char* speed, bool withNode);

// The testbed is created before any libusb context and kept until exit, because libusb's udev
// monitor is shared by every context of the process.
class SharedTestbed {
 public:
  static SharedTestbed& Get();

  UMockdevTestbed* testbed() const { return testbed_; }
  // The directory that stands for / of /sys and /dev.
  std::string RootDir() const;

  // With the bus lock held, all of the following.

  // A device number whose node has no ioctl handler attached: umockdev ends the process when
  // a second handler is attached to a node. Numbers go round from 2 to 127, as USB addresses
  // do, skipping those still in use.
  int TakeDevnum();
  void GiveBackDevnum(int devnum) { devnumsInUse_.erase(devnum); }

  // The wanted port of the root hub, or with 0 the lowest free one.
  unsigned TakePort(unsigned wanted);
  void GiveBackPort(unsigned port) { portsInUse_.erase(port); }

  // The timer: at `due` on the device's clock, the device completes what is due then (URBs
  // that become reapable, a return to the bus).
  void Schedule(ScheduledDevice* device, DeviceDuration due);
  void Forget(ScheduledDevice* device);

 private:
  SharedTestbed();
  ~SharedTestbed();
  void RunTimer();

  UMockdevTestbed* testbed_ = nullptr;
  int nextDevnum_ = 2;
  std::set<int> devnumsInUse_;
  std::set<unsigned> portsInUse_;
  std::vector<std::pair<ScheduledDevice*, DeviceDuration>> timers_;
  std::condition_variable timerWake_;
  std::thread timer_;
  bool stopTimer_ = false;
};

}  // namespace vantro::umockdev
