#include "tests/libusb/libusb_fixture.h"

#include <fcntl.h>
#include <libusb.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) == LIBUSB_SUCCESS &&
        descriptor.idVendor == 0x04D8 && descriptor.idProduct == 0xFF0B) {
      listed.push_back(ListedDevice{PlaceOf(list[i]), libusb_get_device_address(list[i])});
    }
  }
  if (count >= 0)
    libusb_free_device_list(list, 1);
  return listed;
}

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
  libusb_context* context = nullptr;
  if (libusb_init(&context) != LIBUSB_SUCCESS)
    return {};
  std::vector<ListedDevice> listed = ListIn(context);
  libusb_exit(context);
  return listed;
}

BusWatch::BusWatch() {
  if (libusb_init(&context_) != LIBUSB_SUCCESS)
    context_ = nullptr;
}

BusWatch::~BusWatch() {
  if (context_ != nullptr)
    libusb_exit(context_);
}

void BusWatch::AwaitDeparture() {
  ASSERT_NE(context_, nullptr);
  while (!ListIn(context_).empty())
    Pause();
}

void BusWatch::AwaitArrival(UmockdevBus& bus) {
  ASSERT_NE(context_, nullptr);
  const std::string node = bus.DeviceNode();
  ASSERT_FALSE(node.empty()) << "the device is not on the bus";
  const int address = std::stoi(node.substr(node.rfind('/') + 1));
  for (;;) {
    const std::vector<ListedDevice> listed = ListIn(context_);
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
