#include "rigs/umockdev/umockdev_testbed.h"

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace vantro::umockdev {
namespace {

// The root hub's ports that devices may take (USB addresses allow 127 devices on a bus).
constexpr unsigned kLastPort = 127;
constexpr int kLastDevnum = 127;

// The descriptors sysfs attribute of the root hub: device, configuration, interface and its
// status endpoint.
constexpr const char* kRootHubDescriptors =
    "12010002090001406B1D020000010302010109021900010100E000090400000109000000070581030400"
    "0C";

}  // namespace

std::mutex& BusMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string NodeName(int devnum) {
  char name[32];
  std::snprintf(name, sizeof name, "bus/usb/%03d/%03d", kBusNumber, devnum);
  return name;
}

std::string DeviceRecord(const std::string& sysPath, int devnum, const std::string& descriptors,
                         const char* speed, bool withNode) {
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "%03d", devnum);
  const std::string node = NodeName(devnum);
  std::string record = "P: " + sysPath.substr(4) + "\n";  // without "/sys"
  if (withNode)
    record += "N: " + node + "\n";
  record += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
  record += "E: DEVNAME=/dev/" + node + "\n";
  record += "E: BUSNUM=001\nE: DEVNUM=" + std::string(numbers) + "\n";
  // Text attributes end with a newline, as the kernel writes them ("\\n" is the escape).
  record += "A: busnum=" + std::to_string(kBusNumber) + "\\n\n";
  record += "A: devnum=" + std::to_string(devnum) + "\\n\n";
  record += std::string("A: speed=") + speed + "\\n\n";
  record += "A: bConfigurationValue=1\\n\n";
  record += "H: descriptors=" + descriptors + "\n";
  return record;
}

SharedTestbed& SharedTestbed::Get() {
  static SharedTestbed shared;
  return shared;
}

SharedTestbed::SharedTestbed() {
  testbed_ = umockdev_testbed_new();
  GError* error = nullptr;
  const std::string hub = DeviceRecord("/sys/devices/usb1", 1, kRootHubDescriptors, "480", true);
  if (!umockdev_testbed_add_from_string(testbed_, hub.c_str(), &error)) {
    const std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("umockdev: cannot add the root hub: " + message);
  }
  // Like the real /sys, the mock tree is readable by every user; only a device node's own
  // permissions decide who may open it.
  chmod(RootDir().c_str(), 0755);
}

SharedTestbed::~SharedTestbed() {
  {
    std::lock_guard<std::mutex> lock(BusMutex());
    stopTimer_ = true;
  }
  timerWake_.notify_all();
  if (timer_.joinable())
    timer_.join();
  g_object_unref(testbed_);
}

std::string SharedTestbed::RootDir() const {
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  std::string dir(root);
  g_free(root);
  return dir;
}

int SharedTestbed::TakeDevnum() {
  for (int tried = 0; tried < kLastDevnum - 1; ++tried) {
    const int devnum = nextDevnum_;
    nextDevnum_ = nextDevnum_ >= kLastDevnum ? 2 : nextDevnum_ + 1;
    if (devnumsInUse_.insert(devnum).second)
      return devnum;
  }
  throw std::runtime_error("umockdev: no free device number on the bus");
}

unsigned SharedTestbed::TakePort(unsigned wanted) {
  if (wanted > kLastPort)
    throw std::runtime_error("umockdev: the root hub has no port " + std::to_string(wanted));
  if (wanted == 0) {
    for (wanted = 1; wanted <= kLastPort && portsInUse_.count(wanted) != 0; ++wanted) {
    }
    if (wanted > kLastPort)
      throw std::runtime_error("umockdev: no free port on the bus");
  }
  if (!portsInUse_.insert(wanted).second)
    throw std::runtime_error("umockdev: port " + std::to_string(wanted) + " is taken");
  return wanted;
}

void SharedTestbed::Schedule(ScheduledDevice* device, DeviceDuration due) {
  timers_.emplace_back(device, due);
  if (!timer_.joinable())
    timer_ = std::thread([this] { RunTimer(); });
  timerWake_.notify_all();
}

void SharedTestbed::Forget(ScheduledDevice* device) {
  std::erase_if(timers_, [device](const auto& entry) { return entry.first == device; });
}

// Completes each entry when its device's clock has reached it. The lock is let go while
// waiting; the wait follows the wall clock, which a clock that runs by itself keeps to.
void SharedTestbed::RunTimer() {
  std::unique_lock<std::mutex> lock(BusMutex());
  while (!stopTimer_) {
    if (timers_.empty()) {
      timerWake_.wait(lock);
      continue;
    }
    auto first = timers_.begin();
    DeviceDuration left = DeviceDuration::max();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      const DeviceDuration entryLeft = it->second - it->first->clock().Now();
      if (entryLeft < left) {
        left = entryLeft;
        first = it;
      }
    }
    if (left > DeviceDuration::zero()) {
      timerWake_.wait_for(lock, left);
      continue;
    }
    ScheduledDevice* device = first->first;
    timers_.erase(first);
    try {
      device->CompleteDue();
    } catch (const std::exception& failure) {
      // A device that cannot come back on the bus stays away; the others go on.
      std::fprintf(stderr, "%s\n", failure.what());
    }
  }
}

}  // namespace vantro::umockdev
