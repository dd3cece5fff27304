#include "tests/libusb/libusb_fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

namespace vantro::testing {
namespace {

// Under the umockdev preload library (as ctest runs these programs), the program runs on one
// CPU of those it may use, before any thread starts: umockdev serves every ioctl on one thread and
// each transfer is a handful of hand-overs between it and the client's threads, which on one
// CPU cost a switch instead of a wake-up on another CPU (about 1.75 times faster over the
// suite, and steadier on a busy machine). Each program takes a CPU that no other such program
// holds (a lock file per CPU, shared by every run on the machine, held until the program
// ends); when all are held, it shares one.
void RunOnOneCpu() {
  if (!UmockdevBus::Available())
    return;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
    return;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed))
      cpus.push_back(cpu);
  }
  if (cpus.size() < 2)
    return;
  std::error_code ignored;
  const std::filesystem::path locks = std::filesystem::temp_directory_path(ignored) / "vantro-cpu";
  std::filesystem::create_directories(locks, ignored);
  chmod(locks.c_str(), 01777);
  const std::size_t start = static_cast<std::size_t>(getpid()) % cpus.size();
  int chosen = cpus[start];
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    const int cpu = cpus[(start + i) % cpus.size()];
    const std::string lock = (locks / std::to_string(cpu)).string();
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
      continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      chosen = cpu;  // the descriptor stays open: the lock is held until the program ends
      break;
    }
    close(fd);
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(chosen, &one);
  sched_setaffinity(0, sizeof one, &one);
}

const bool kOnOneCpu = (RunOnOneCpu(), true);

}  // namespace

UsbRig::UsbRig(DeviceMode mode, UmockdevBusOptions options, Chip chip, LibusbOptions libusbOptions)
    : device(chip, 4, mode), bus(device, options), library(libusbOptions) {}

void UsbRig::DetectAndClearRecording() {
  handlers.CheckForUsbKolvat();
  auto lock = bus.Lock();
  device.ClearRecording();
}

namespace {

EmulatedDevice DetachedDevice(Chip chip, DeviceClock* clock) {
  EmulatedDevice device(chip, 4, DeviceMode::Detached);
  if (clock != nullptr)
    device.UseClock(*clock);
  return device;
}

}  // namespace

BusDevice::BusDevice(Chip chip, UmockdevBusOptions options, DeviceClock* clock)
    : device(DetachedDevice(chip, clock)), bus(device, options) {}

namespace {

constexpr const char* kDeviceId = "vid_04d8&pid_ff0b";

void Pause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace

void PlugIn(const std::vector<BusDevice*>& rigs, DeviceMode mode) {
  for (BusDevice* rig : rigs)
    rig->bus.Plug(mode);
  for (BusDevice* rig : rigs) {
    while (rig->library.DevicePlaces(kDeviceId).empty())
      Pause();
  }
  // Each library opens its device once, one after the other, before the threads start: it
  // keeps it from then on, and no open of one thread meets another's.
  for (BusDevice* rig : rigs) {
    const PipeHandle pipe = rig->library.MPUSBOpen(0, kDeviceId, "\\MCHP_EP1", WriteDirection, 0);
    rig->library.MPUSBClose(pipe);
  }
}

void DetectUntil(WindowHandlers& handlers, const std::function<bool()>& found) {
  for (;;) {
    handlers.CheckForUsbKolvat();
    if (found())
      return;
    Pause();
  }
}

std::vector<ListedDevice> ListedDevices() {
  return LibusbView().List();
}

BusWatch::BusWatch() = default;
BusWatch::~BusWatch() = default;

void BusWatch::AwaitDeparture() {
  ASSERT_TRUE(view_.ok());
  while (!view_.List().empty())
    Pause();
}

void BusWatch::AwaitArrival(UmockdevBus& bus) {
  ASSERT_TRUE(view_.ok());
  const std::string node = bus.DeviceNode();
  ASSERT_FALSE(node.empty()) << "the device is not on the bus";
  const int address = std::stoi(node.substr(node.rfind('/') + 1));
  for (;;) {
    const std::vector<ListedDevice> listed = view_.List();
    if (std::any_of(listed.begin(), listed.end(), [&](const ListedDevice& device) {
          return device.place == bus.place() && device.address == address;
        })) {
      return;
    }
    Pause();
  }
}

WithoutNodeAccess::WithoutNodeAccess(UmockdevBus& bus) : bus_(bus) {
  bus_.SetNodeAccessible(false);
  if (geteuid() == 0) {
    // Only this thread's file-system identity changes; without it root opens any node.
    setfsuid(65534);
    droppedPrivileges_ = true;
  }
}

WithoutNodeAccess::~WithoutNodeAccess() {
  if (droppedPrivileges_)
    setfsuid(0);
  bus_.SetNodeAccessible(true);
}

}  // namespace vantro::testing
