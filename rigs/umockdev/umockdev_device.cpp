#include "rigs/umockdev/umockdev_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "rigs/descriptors/usb_descriptors.h"
#include "rigs/umockdev/umockdev_testbed.h"

namespace vantro::umockdev {
namespace {

// The descriptors sysfs attribute: the device and configuration descriptors of 04d8:ff0b,
// as a hex string.
std::string DeviceDescriptors(EndpointKind kind) {
  std::vector<std::uint8_t> bytes = usb::DeviceDescriptor();
  const std::vector<std::uint8_t> configuration = usb::ConfigurationDescriptor(kind);
  bytes.insert(bytes.end(), configuration.begin(), configuration.end());
  std::string hex;
  for (const std::uint8_t byte : bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

// The sysfs directory of a device at a port of the root hub: Linux names it after the bus and
// the port path, and libusb takes the port number from that name.
std::string DeviceSysPath(unsigned port) {
  return "/sys/devices/usb1/" + std::to_string(kBusNumber) + "-" + std::to_string(port);
}

std::string ErrorText(GError*& error) {
  const std::string message = error ? error->message : "unknown error";
  g_clear_error(&error);
  return message;
}

}  // namespace

UmockdevDevice::UmockdevDevice(EmulatedDevice& emulated, UmockdevBusOptions chosen)
    : device(emulated),
      options(chosen),
      port(SharedTestbed::Get().TakePort(chosen.port)),
      sysPath(DeviceSysPath(port)),
      usbdevfs(*this) {
  previousOnReset_ = device.onReset;
  device.onReset = [this](DeviceMode next) {
    // Called from ReceivePacket, with the bus lock held: the bus's own work now, the earlier
    // callback once the lock is let go.
    Reenumerate();
    if (previousOnReset_)
      deferred_.push_back([callback = previousOnReset_, next] { callback(next); });
  };
  try {
    if (device.attached())
      AddEnumeration();
  } catch (...) {
    device.onReset = previousOnReset_;
    SharedTestbed::Get().GiveBackPort(port);
    throw;
  }
}

UmockdevDevice::~UmockdevDevice() {
  SharedTestbed& shared = SharedTestbed::Get();
  shared.Forget(this);
  if (current_)
    RemoveEnumeration(*current_);
  for (auto& node : nodes_)
    Retire(*node);
  nodes_.clear();
  device.onReset = previousOnReset_;
  shared.GiveBackPort(port);
}

std::vector<std::function<void()>> UmockdevDevice::TakeDeferred() {
  return std::exchange(deferred_, {});
}

DeviceNode* UmockdevDevice::NodeOf(UMockdevIoctlClient* client) {
  const char* devnode = umockdev_ioctl_client_get_devnode(client);
  if (devnode == nullptr)
    return nullptr;
  for (auto& node : nodes_) {
    if (node->devnode == devnode)
      return node.get();
  }
  return nullptr;
}

void UmockdevDevice::AddEnumeration() {
  SharedTestbed& shared = SharedTestbed::Get();
  RetireLeftEnumerations();
  auto node = std::make_unique<DeviceNode>();
  node->devnum = shared.TakeDevnum();
  node->devnode = "/dev/" + NodeName(node->devnum);
  node->driverBound = options.kernelDriverBound;

  // The node and its handler come first, the device's record (which makes it visible to
  // libusb) after them: a client that finds the device a moment too early would otherwise
  // open a plain file, or meet a node without a handler.
  const std::string root = shared.RootDir();
  node->fifoPath = root + node->devnode;
  unlink(node->fifoPath.c_str());
  if (mkfifo(node->fifoPath.c_str(), nodeAccessible_ ? 0666 : 0) != 0)
    throw std::runtime_error("umockdev: cannot make the device node " + node->fifoPath);
  node->fifo = open(node->fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (node->fifo < 0)
    throw std::runtime_error("umockdev: cannot open the device node " + node->fifoPath);
  fcntl(node->fifo, F_SETPIPE_SZ, 4096);
  node->UpdateReady();  // nothing to reap yet: fill it

  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(shared.testbed(), node->devnode.c_str(), usbdevfs.base(),
                                     &error)) {
    throw std::runtime_error("umockdev: cannot attach the ioctl handler: " + ErrorText(error));
  }
  // umockdev's preload connects to the handler's socket on every open of the node, even one
  // that the node's permissions refuse, and ends the process when it cannot: let any user in.
  chmod((root + "/ioctl" + node->devnode).c_str(), 0666);

  const std::string record =
      DeviceRecord(sysPath, node->devnum, DeviceDescriptors(options.endpoints), "12", false);
  if (!umockdev_testbed_add_from_string(shared.testbed(), record.c_str(), &error))
    throw std::runtime_error("umockdev: cannot add the device: " + ErrorText(error));
  umockdev_testbed_uevent(shared.testbed(), sysPath.c_str(), "add");
  current_ = node.get();
  nodes_.push_back(std::move(node));
  ++enumerations_;
}

void UmockdevDevice::RemoveEnumeration(DeviceNode& node) {
  if (!node.present)
    return;
  node.present = false;
  SharedTestbed& shared = SharedTestbed::Get();
  // umockdev_testbed_remove_device sends no event of its own.
  umockdev_testbed_uevent(shared.testbed(), sysPath.c_str(), "remove");
  umockdev_testbed_remove_device(shared.testbed(), sysPath.c_str());
  unlink(node.fifoPath.c_str());
  // What was in flight ends as on a real bus when the device goes away.
  node.EndAllUrbs(-ENODEV);
  if (current_ == &node)
    current_ = nullptr;
}

void UmockdevDevice::RetireLeftEnumerations() {
  usbdevfs.SweepClosedClients();
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    DeviceNode& node = **it;
    if (node.present || !node.clients.empty()) {
      ++it;
      continue;
    }
    Retire(node);
    it = nodes_.erase(it);
  }
}

void UmockdevDevice::Retire(DeviceNode& node) {
  SharedTestbed& shared = SharedTestbed::Get();
  GError* error = nullptr;
  umockdev_testbed_detach_ioctl(shared.testbed(), node.devnode.c_str(), &error);
  g_clear_error(&error);
  node.clients.clear();
  if (node.fifo >= 0) {
    close(node.fifo);
    node.fifo = -1;
  }
  shared.GiveBackDevnum(node.devnum);
}

void UmockdevDevice::Unplug(int urbStatus) {
  replugAt_.reset();
  device.Detach();
  if (current_) {
    current_->goneUrbStatus = urbStatus == -ENODEV ? 0 : urbStatus;
    RemoveEnumeration(*current_);
  }
}

void UmockdevDevice::Plug(DeviceMode mode) {
  replugAt_.reset();
  if (current_)
    RemoveEnumeration(*current_);
  device.Attach(mode);
  AddEnumeration();
}

void UmockdevDevice::SetNodeAccessible(bool accessible) {
  nodeAccessible_ = accessible;
  if (current_)
    chmod(current_->fifoPath.c_str(), accessible ? 0666 : 0);
}

void UmockdevDevice::CompleteDue() {
  const DeviceDuration now = device.clock().Now();
  for (auto& node : nodes_)
    usbdevfs.CompleteDue(*node, now);
  if (replugAt_ && now >= *replugAt_) {
    replugAt_.reset();
    if (device.attached() && current_ == nullptr)
      AddEnumeration();
  }
}

void UmockdevDevice::Reenumerate() {
  if (current_)
    RemoveEnumeration(*current_);
  replugAt_.reset();
  if (const auto back = device.backOnBus()) {
    device.clock().AdvanceTo(*back);
    if (device.clock().Now() < *back) {
      replugAt_ = *back;
      SharedTestbed::Get().Schedule(this, *back);
      return;
    }
  }
  AddEnumeration();
}

}  // namespace vantro::umockdev
