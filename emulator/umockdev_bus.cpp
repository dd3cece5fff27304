#include "emulator/umockdev_bus.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vantro {
namespace {

constexpr int kBusNumber = 1;
// The root hub's ports that devices may take (USB addresses allow 127 devices on a bus).
constexpr unsigned kLastPort = 127;
constexpr unsigned kInterfaceNumber = 0;
constexpr std::uint8_t kOutEndpoint = 0x01;
constexpr std::uint8_t kInEndpoint = 0x81;

// The descriptors sysfs attribute of the root hub: device, configuration, interface and its
// status endpoint.
constexpr const char* kRootHubDescriptors =
    "12010002090001406B1D020000010302010109021900010100E000090400000109000000070581030400"
    "0C";

// The device and configuration descriptors of 04d8:ff0b: one vendor-class interface with the
// two 64-byte endpoints 0x01 OUT and 0x81 IN, bulk or interrupt (polled every frame).
std::string DeviceDescriptors(EndpointKind kind) {
  // Device: USB 2.0, control packets of 8 bytes, 04d8:ff0b, release 1.00, one configuration.
  std::string hex = "1201000200000008D8040BFF000101020001";
  // Configuration 1: 32 bytes with what follows, one interface, bus powered, 100 mA.
  hex += "090220000101008032";
  // Interface 0: two endpoints, vendor class.
  hex += "0904000002FF000000";
  const std::string type = kind == EndpointKind::Bulk ? "02" : "03";
  const std::string interval = kind == EndpointKind::Bulk ? "00" : "01";
  for (const std::string address : {"01", "81"}) {
    hex += "0705" + address + type + "4000" + interval;
  }
  return hex;
}

std::string NodeName(int devnum) {
  char name[32];
  std::snprintf(name, sizeof name, "bus/usb/%03d/%03d", kBusNumber, devnum);
  return name;
}

// The sysfs directory of a device at a port of the root hub: Linux names it after the bus and
// the port path, and libusb takes the port number from that name.
std::string DeviceSysPath(unsigned port) {
  return "/sys/devices/usb1/" + std::to_string(kBusNumber) + "-" + std::to_string(port);
}

std::string DeviceRecord(const std::string& sysPath, int devnum, const std::string& descriptors,
                         const char* speed) {
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "%03d", devnum);
  const std::string node = NodeName(devnum);
  std::string record = "P: " + sysPath.substr(4) + "\n";  // without "/sys"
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

// One process-wide lock over every device on the bus and the testbed they share: the handlers
// run on umockdev's thread, the timer on its own, the tests on theirs. Nobody waits while
// holding it, so it never makes one device's time wait for another's.
std::mutex& BusMutex() {
  static std::mutex mutex;
  return mutex;
}

// The testbed is created before any libusb context and kept until exit, because libusb's udev
// monitor is shared by every context of the process.
struct SharedTestbed {
  SharedTestbed() {
    testbed = umockdev_testbed_new();
    GError* error = nullptr;
    const std::string hub = DeviceRecord("/sys/devices/usb1", 1, kRootHubDescriptors, "480");
    if (!umockdev_testbed_add_from_string(testbed, hub.c_str(), &error)) {
      const std::string message = error ? error->message : "unknown error";
      g_clear_error(&error);
      throw std::runtime_error("umockdev: cannot add the root hub: " + message);
    }
    // Like the real /sys, the mock tree is readable by every user; only a device node's own
    // permissions decide who may open it.
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    chmod(root, 0755);
    g_free(root);
  }
  ~SharedTestbed() {
    {
      std::lock_guard<std::mutex> lock(BusMutex());
      stopTimer = true;
    }
    timerWake.notify_all();
    if (timer.joinable())
      timer.join();
    g_object_unref(testbed);
  }

  // A device number whose node has no ioctl handler attached: umockdev ends the process when a
  // second handler is attached to a node. Numbers go round from 2 to 127, as USB addresses
  // do, skipping those still in use.
  int TakeDevnum() {
    for (int tried = 0; tried < kLastDevnum - 1; ++tried) {
      const int devnum = nextDevnum;
      nextDevnum = nextDevnum >= kLastDevnum ? 2 : nextDevnum + 1;
      if (devnumsInUse.insert(devnum).second)
        return devnum;
    }
    throw std::runtime_error("umockdev: no free device number on the bus");
  }
  void GiveBackDevnum(int devnum) { devnumsInUse.erase(devnum); }

  // The wanted port of the root hub, or with 0 the lowest free one.
  unsigned TakePort(unsigned wanted) {
    if (wanted > kLastPort)
      throw std::runtime_error("umockdev: the root hub has no port " + std::to_string(wanted));
    if (wanted == 0) {
      for (wanted = 1; wanted <= kLastPort && portsInUse.count(wanted) != 0; ++wanted) {
      }
      if (wanted > kLastPort)
        throw std::runtime_error("umockdev: no free port on the bus");
    }
    if (!portsInUse.insert(wanted).second)
      throw std::runtime_error("umockdev: port " + std::to_string(wanted) + " is taken");
    return wanted;
  }
  void GiveBackPort(unsigned port) { portsInUse.erase(port); }

  // The timer: at `due` on the device's clock, the state completes what is due then (URBs that
  // become reapable, a device that comes back on the bus). Called with the bus lock held.
  void Schedule(vantro::UmockdevBus::State* state, vantro::DeviceDuration due) {
    timers.emplace_back(state, due);
    if (!timer.joinable())
      timer = std::thread([this] { RunTimer(); });
    timerWake.notify_all();
  }
  void Forget(vantro::UmockdevBus::State* state) {
    std::erase_if(timers, [state](const auto& entry) { return entry.first == state; });
  }
  void RunTimer();

  static constexpr int kLastDevnum = 127;
  UMockdevTestbed* testbed = nullptr;
  int nextDevnum = 2;
  std::set<int> devnumsInUse;
  std::set<unsigned> portsInUse;
  std::vector<std::pair<vantro::UmockdevBus::State*, vantro::DeviceDuration>> timers;
  std::condition_variable timerWake;
  std::thread timer;
  bool stopTimer = false;
};

SharedTestbed& Testbed() {
  static SharedTestbed shared;
  return shared;
}

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object)
      g_object_unref(object);
  }
};
using DataPtr = std::unique_ptr<UMockdevIoctlData, GObjectUnref>;

DataPtr Resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length) {
  GError* error = nullptr;
  UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(data, offset, length, &error);
  g_clear_error(&error);
  return DataPtr(resolved);
}

// The unsigned number that an ioctl's argument points to (an interface or an endpoint).
std::optional<unsigned> UnsignedArgument(UMockdevIoctlClient* client) {
  DataPtr number = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(unsigned));
  if (!number)
    return std::nullopt;
  unsigned value = 0;
  std::memcpy(&value, number->data, sizeof value);
  return value;
}

// A submitted URB: its usbdevfs_urb and buffer as copied from the client, written back when
// it is reaped.
struct Urb {
  DataPtr urb;
  DataPtr buffer;
  usbdevfs_urb* fields() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
};

// A URB that the device has ended, reapable once the device's clock reaches `due`.
struct TimedUrb {
  Urb urb;
  DeviceDuration due;
};

// A submitted URB as the client's memory holds it. Reading it asks the client for the bytes
// and waits for its answer: done without the bus lock. Empty when the client's memory could
// not be read.
Urb ReadSubmittedUrb(UMockdevIoctlClient* client) {
  Urb urb;
  urb.urb = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_urb));
  if (!urb.urb)
    return urb;
  const int length = urb.fields()->buffer_length;
  if (length > 0) {
    urb.buffer =
        Resolve(urb.urb.get(), offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(length));
    if (!urb.buffer)
      urb.urb.reset();
  }
  return urb;
}

struct ClientUrbs {
  std::deque<Urb> pending;        // not completed yet (a transfer that times out stays here)
  std::deque<TimedUrb> inFlight;  // ended by the device, due later, in order
  std::deque<Urb> reapable;       // completed, waiting for REAPURBNDELAY
};

// One enumeration of the device: its number, node, and the clients that opened that node.
struct Enumeration {
  int devnum = 0;
  std::string devnode;  // "/dev/bus/usb/001/NNN"
  std::string fifoPath;
  int fifo = -1;
  bool ready = true;
  bool present = true;
  bool driverBound = false;
  // The client (an open of the node, one program) that holds interface 0, if one does.
  UMockdevIoctlClient* claimedBy = nullptr;
  // After the device has left: 0 refuses every request with ENODEV; another value accepts
  // URBs and ends them with this status.
  int goneUrbStatus = 0;
  // Endpoints that stalled: like a real device, they refuse every transfer until the host
  // clears the halt.
  std::set<unsigned> halted;
  std::map<UMockdevIoctlClient*, ClientUrbs> clients;
};

}  // namespace

struct UmockdevBus::State {
  State(EmulatedDevice& emulated, UmockdevBusOptions chosen, unsigned takenPort)
      : device(emulated), options(chosen), port(takenPort), sysPath(DeviceSysPath(takenPort)) {}

  void AddEnumeration();
  void RemoveEnumeration(Enumeration& plug);
  void RetireLeftEnumerations();
  void Retire(Enumeration& plug);
  void UpdateReady(Enumeration& plug);
  Enumeration* EnumerationOf(UMockdevIoctlClient* client);
  bool HandleIoctl(UMockdevIoctlClient* client, Urb submitted);
  std::optional<Urb> TakeReapable(UMockdevIoctlClient* client);
  void SweepClosedClients();
  void Submit(UMockdevIoctlClient* client, Enumeration& plug, int forcedStatus, Urb urb);
  void Discard(UMockdevIoctlClient* client, Enumeration* plug);
  void Finish(ClientUrbs& urbs, Urb urb, DeviceDuration due);
  void CompleteDue();
  void Reenumerate();

  EmulatedDevice& device;
  UmockdevBusOptions options;
  const unsigned port;
  const std::string sysPath;
  std::vector<std::unique_ptr<Enumeration>> plugs;
  Enumeration* current = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  UsbTrafficCounts traffic;
  std::size_t enumerations = 0;
  bool nodeAccessible = true;
  std::set<UMockdevIoctlClient*> openClients;
  std::function<void(DeviceMode)> previousOnReset;
  std::deque<int> failingUrbs;  // statuses for the next URBs
  // While the device is away after a reset on a clock that runs by itself: when it is back.
  std::optional<DeviceDuration> replugAt;
  std::vector<UsbTransferTime> transferTimes;
};

}  // namespace vantro

// The GObject subclass of UMockdevIoctlBase that umockdev calls for the device node.
extern "C" {
struct VantroUsbHandler {
  UMockdevIoctlBase parent_instance;
  vantro::UmockdevBus::State* state;
};
struct VantroUsbHandlerClass {
  UMockdevIoctlBaseClass parent_class;
};
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE(VantroUsbHandler, vantro_usb_handler, UMOCKDEV_TYPE_IOCTL_BASE)
#pragma GCC diagnostic pop

namespace {

vantro::UmockdevBus::State* StateOf(UMockdevIoctlBase* handler) {
  return reinterpret_cast<VantroUsbHandler*>(handler)->state;
}

// What waits for the client (reading or writing its memory) happens outside the bus lock, so
// that the timer and the other devices' work never wait for one client's answer.
gboolean HandleIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client) {
  const gulong request = umockdev_ioctl_client_get_request(client);
  vantro::Urb submitted;
  if (request == USBDEVFS_SUBMITURB)
    submitted = vantro::ReadSubmittedUrb(client);
  std::optional<vantro::Urb> reaped;
  {
    std::lock_guard<std::mutex> lock(vantro::BusMutex());
    vantro::UmockdevBus::State* state = StateOf(handler);
    if (state == nullptr) {
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return TRUE;
    }
    if (request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB)
      return state->HandleIoctl(client, std::move(submitted)) ? TRUE : FALSE;
    // Completions stay reapable after the device has gone.
    reaped = state->TakeReapable(client);
  }
  if (!reaped) {
    umockdev_ioctl_client_complete(client, -1, EAGAIN);
    return TRUE;
  }
  vantro::DataPtr pointer =
      vantro::Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*));
  if (!pointer) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return TRUE;
  }
  // The client's pointer variable gets the address of its own URB, whose status, length and
  // buffer are written back when the ioctl completes.
  umockdev_ioctl_data_set_ptr(pointer.get(), 0, reaped->urb.get());
  umockdev_ioctl_client_complete(client, 0, 0);
  return TRUE;
}

void ClientConnected(UMockdevIoctlBase* handler, UMockdevIoctlClient* client) {
  std::lock_guard<std::mutex> lock(vantro::BusMutex());
  vantro::UmockdevBus::State* state = StateOf(handler);
  if (state == nullptr)
    return;
  ++state->traffic.clientsConnected;
  // Held until the connection is seen closed, so that the pointer stays valid until then.
  state->openClients.insert(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
  if (vantro::Enumeration* plug = state->EnumerationOf(client))
    plug->clients[client];
}

void ClientVanished(UMockdevIoctlBase* handler, UMockdevIoctlClient* /*client*/) {
  std::lock_guard<std::mutex> lock(vantro::BusMutex());
  if (vantro::UmockdevBus::State* state = StateOf(handler))
    state->SweepClosedClients();
}

}  // namespace

static void vantro_usb_handler_class_init(VantroUsbHandlerClass* klass) {
  UMockdevIoctlBaseClass* base = &klass->parent_class;
  base->handle_ioctl = HandleIoctl;
  base->client_connected = ClientConnected;
  base->client_vanished = ClientVanished;
}

static void vantro_usb_handler_init(VantroUsbHandler* self) {
  self->state = nullptr;
}

namespace vantro {
namespace {

// Completes each entry when its device's clock has reached it. The lock is let go while
// waiting; the wait follows the wall clock, which a clock that runs by itself keeps to.
void SharedTestbed::RunTimer() {
  std::unique_lock<std::mutex> lock(BusMutex());
  while (!stopTimer) {
    if (timers.empty()) {
      timerWake.wait(lock);
      continue;
    }
    auto first = timers.begin();
    DeviceDuration left = DeviceDuration::max();
    for (auto it = timers.begin(); it != timers.end(); ++it) {
      const DeviceDuration entryLeft = it->second - it->first->device.clock().Now();
      if (entryLeft < left) {
        left = entryLeft;
        first = it;
      }
    }
    if (left > DeviceDuration::zero()) {
      timerWake.wait_for(lock, left);
      continue;
    }
    UmockdevBus::State* state = first->first;
    timers.erase(first);
    try {
      state->CompleteDue();
    } catch (const std::exception& failure) {
      // A device that cannot come back on the bus stays away; the others go on.
      std::fprintf(stderr, "%s\n", failure.what());
    }
  }
}

}  // namespace
}  // namespace vantro

namespace vantro {

Enumeration* UmockdevBus::State::EnumerationOf(UMockdevIoctlClient* client) {
  const char* node = umockdev_ioctl_client_get_devnode(client);
  if (node == nullptr)
    return nullptr;
  for (auto& plug : plugs) {
    if (plug->devnode == node)
      return plug.get();
  }
  return nullptr;
}

// umockdev's node is a regular file, which always polls ready, and libusb would spin on it.
// The node is a FIFO instead, which polls writable (what libusb waits for) only while it is
// empty: the handler empties it while a URB can be reaped and fills it otherwise.
void UmockdevBus::State::UpdateReady(Enumeration& plug) {
  bool ready = false;
  for (const auto& [client, urbs] : plug.clients) {
    if (!urbs.reapable.empty())
      ready = true;
  }
  if (plug.fifo < 0 || plug.ready == ready)
    return;
  plug.ready = ready;
  char block[4096] = {};
  if (ready) {
    while (read(plug.fifo, block, sizeof block) > 0) {
    }
  } else {
    while (write(plug.fifo, block, sizeof block) > 0) {
    }
  }
}

// Detaches the handler of a device that has left and whose node nobody holds open any more,
// and gives its number back.
void UmockdevBus::State::RetireLeftEnumerations() {
  SweepClosedClients();
  for (auto it = plugs.begin(); it != plugs.end();) {
    Enumeration& plug = **it;
    if (plug.present || !plug.clients.empty()) {
      ++it;
      continue;
    }
    Retire(plug);
    it = plugs.erase(it);
  }
}

void UmockdevBus::State::Retire(Enumeration& plug) {
  SharedTestbed& shared = Testbed();
  GError* error = nullptr;
  umockdev_testbed_detach_ioctl(shared.testbed, plug.devnode.c_str(), &error);
  g_clear_error(&error);
  plug.clients.clear();
  if (plug.fifo >= 0) {
    close(plug.fifo);
    plug.fifo = -1;
  }
  shared.GiveBackDevnum(plug.devnum);
}

void UmockdevBus::State::AddEnumeration() {
  SharedTestbed& shared = Testbed();
  RetireLeftEnumerations();
  auto plug = std::make_unique<Enumeration>();
  plug->devnum = shared.TakeDevnum();
  plug->devnode = "/dev/" + NodeName(plug->devnum);
  plug->driverBound = options.kernelDriverBound;

  GError* error = nullptr;
  const std::string record =
      DeviceRecord(sysPath, plug->devnum, DeviceDescriptors(options.endpoints), "12");
  if (!umockdev_testbed_add_from_string(shared.testbed, record.c_str(), &error)) {
    const std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("umockdev: cannot add the device: " + message);
  }

  gchar* rootDir = umockdev_testbed_get_root_dir(shared.testbed);
  const std::string root(rootDir);
  g_free(rootDir);
  plug->fifoPath = root + plug->devnode;
  unlink(plug->fifoPath.c_str());
  if (mkfifo(plug->fifoPath.c_str(), nodeAccessible ? 0666 : 0) != 0) {
    throw std::runtime_error("umockdev: cannot make the device node " + plug->fifoPath);
  }
  plug->fifo = open(plug->fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (plug->fifo < 0) {
    throw std::runtime_error("umockdev: cannot open the device node " + plug->fifoPath);
  }
  fcntl(plug->fifo, F_SETPIPE_SZ, 4096);
  UpdateReady(*plug);  // nothing to reap yet: fill it

  if (!umockdev_testbed_attach_ioctl(shared.testbed, plug->devnode.c_str(), handler, &error)) {
    const std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("umockdev: cannot attach the ioctl handler: " + message);
  }
  // umockdev's preload connects to the handler's socket on every open of the node, even one
  // that the node's permissions refuse, and ends the process when it cannot: let any user in.
  chmod((root + "/ioctl" + plug->devnode).c_str(), 0666);
  umockdev_testbed_uevent(shared.testbed, sysPath.c_str(), "add");
  current = plug.get();
  plugs.push_back(std::move(plug));
  ++enumerations;
}

void UmockdevBus::State::RemoveEnumeration(Enumeration& plug) {
  if (!plug.present)
    return;
  plug.present = false;
  SharedTestbed& shared = Testbed();
  // umockdev_testbed_remove_device sends no event of its own.
  umockdev_testbed_uevent(shared.testbed, sysPath.c_str(), "remove");
  umockdev_testbed_remove_device(shared.testbed, sysPath.c_str());
  unlink(plug.fifoPath.c_str());
  // What was in flight ends as on a real bus when the device goes away.
  for (auto& [client, urbs] : plug.clients) {
    while (!urbs.inFlight.empty()) {
      urbs.pending.push_back(std::move(urbs.inFlight.front().urb));
      urbs.inFlight.pop_front();
    }
    while (!urbs.pending.empty()) {
      Urb urb = std::move(urbs.pending.front());
      urbs.pending.pop_front();
      urb.fields()->status = -ENODEV;
      urb.fields()->actual_length = 0;
      urbs.reapable.push_back(std::move(urb));
    }
  }
  UpdateReady(plug);
  if (current == &plug)
    current = nullptr;
}

// A client whose connection has closed (its node was closed) is forgotten with its URBs.
// umockdev does not always say so, hence the look at every request.
void UmockdevBus::State::SweepClosedClients() {
  for (auto it = openClients.begin(); it != openClients.end();) {
    UMockdevIoctlClient* client = *it;
    if (umockdev_ioctl_client_get_connected(client)) {
      ++it;
      continue;
    }
    it = openClients.erase(it);
    ++traffic.clientsClosed;
    if (Enumeration* plug = EnumerationOf(client)) {
      plug->clients.erase(client);
      // Closing the node releases what the client claimed.
      if (plug->claimedBy == client)
        plug->claimedBy = nullptr;
      UpdateReady(*plug);
    }
    g_object_unref(client);
  }
}

bool UmockdevBus::State::HandleIoctl(UMockdevIoctlClient* client, Urb submitted) {
  SweepClosedClients();
  const gulong request = umockdev_ioctl_client_get_request(client);
  Enumeration* plug = EnumerationOf(client);
  const auto complete = [client](glong result, gint error) {
    umockdev_ioctl_client_complete(client, result, error);
    return true;
  };

  // Discards and completions work after the device has gone; everything else fails then.
  if (request == USBDEVFS_DISCARDURB) {
    Discard(client, plug);
    return true;
  }
  if (plug != nullptr && !plug->present && plug->goneUrbStatus != 0 &&
      request == USBDEVFS_SUBMITURB) {
    Submit(client, *plug, plug->goneUrbStatus, std::move(submitted));
    return true;
  }
  if (plug == nullptr || !plug->present || !device.attached())
    return complete(-1, ENODEV);

  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      DataPtr caps = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(std::uint32_t));
      if (!caps)
        return complete(-1, EFAULT);
      const std::uint32_t value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      std::memcpy(caps->data, &value, sizeof value);
      return complete(0, 0);
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      const std::optional<unsigned> interface = UnsignedArgument(client);
      if (!interface)
        return complete(-1, EFAULT);
      if (*interface != kInterfaceNumber)
        return complete(-1, ENOENT);
      if (request == USBDEVFS_RELEASEINTERFACE) {
        if (plug->claimedBy != client)
          return complete(-1, EINVAL);
        plug->claimedBy = nullptr;
        return complete(0, 0);
      }
      // Held by a driver, or by another open of the node: as the kernel, refuse.
      if (plug->driverBound || (plug->claimedBy != nullptr && plug->claimedBy != client))
        return complete(-1, EBUSY);
      plug->claimedBy = client;
      ++traffic.claims;
      return complete(0, 0);
    }
    case USBDEVFS_GETDRIVER: {
      DataPtr query = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_getdriver));
      if (!query)
        return complete(-1, EFAULT);
      auto* getdriver = reinterpret_cast<usbdevfs_getdriver*>(query->data);
      if (getdriver->interface != kInterfaceNumber || !plug->driverBound) {
        return complete(-1, ENODATA);
      }
      std::snprintf(getdriver->driver, sizeof getdriver->driver, "%s", "usbtest");
      return complete(0, 0);
    }
    case USBDEVFS_IOCTL: {
      DataPtr command = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_ioctl));
      if (!command)
        return complete(-1, EFAULT);
      const auto* ioctl = reinterpret_cast<const usbdevfs_ioctl*>(command->data);
      if (ioctl->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        if (!plug->driverBound)
          return complete(-1, ENODATA);
        plug->driverBound = false;
        ++traffic.driverDetaches;
        return complete(0, 0);
      }
      if (ioctl->ioctl_code == static_cast<int>(USBDEVFS_CONNECT))
        return complete(0, 0);
      return complete(-1, ENOTTY);
    }
    case USBDEVFS_CLEAR_HALT: {
      const std::optional<unsigned> endpoint = UnsignedArgument(client);
      if (!endpoint)
        return complete(-1, EFAULT);
      plug->halted.erase(*endpoint);
      ++traffic.haltsCleared;
      return complete(0, 0);
    }
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_RESETEP:
      return complete(0, 0);
    case USBDEVFS_SUBMITURB: {
      int forcedStatus = 0;
      if (!failingUrbs.empty()) {
        forcedStatus = failingUrbs.front();
        failingUrbs.pop_front();
      }
      Submit(client, *plug, forcedStatus, std::move(submitted));
      return true;
    }
    default:
      return complete(-1, ENOTTY);
  }
}

// Takes a URB and, unless forcedStatus ends it without the device, carries it to the device.
void UmockdevBus::State::Submit(UMockdevIoctlClient* client, Enumeration& plug, int forcedStatus,
                                Urb urb) {
  if (!urb.urb) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  usbdevfs_urb* fields = urb.fields();
  const std::size_t length = fields->buffer_length > 0 ? fields->buffer_length : 0;
  ++traffic.submitted;
  if (fields->type == USBDEVFS_URB_TYPE_BULK)
    ++traffic.bulkUrbs;
  if (fields->type == USBDEVFS_URB_TYPE_INTERRUPT)
    ++traffic.interruptUrbs;

  // The kernel refuses a URB whose type does not fit the endpoint, or one for an interface
  // that a driver holds.
  const unsigned char expectedType = options.endpoints == EndpointKind::Bulk
                                         ? USBDEVFS_URB_TYPE_BULK
                                         : USBDEVFS_URB_TYPE_INTERRUPT;
  if (fields->endpoint != kOutEndpoint && fields->endpoint != kInEndpoint) {
    umockdev_ioctl_client_complete(client, -1, ENOENT);
    return;
  }
  if (fields->type != expectedType) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  // A URB on an interface that nobody claimed claims it for the client, as the kernel does;
  // one that a driver or another client holds is refused.
  if (forcedStatus == 0) {
    if ((plug.driverBound && plug.claimedBy == nullptr) ||
        (plug.claimedBy != nullptr && plug.claimedBy != client)) {
      umockdev_ioctl_client_complete(client, -1, EBUSY);
      return;
    }
    plug.claimedBy = client;
  }
  umockdev_ioctl_client_complete(client, 0, 0);

  ClientUrbs& urbs = plug.clients[client];
  bool completed = true;
  bool gone = false;
  // A URB that does not reach the device ends at once; one that does, when the device's clock
  // says its transfer has ended.
  const DeviceDuration submitted = device.clock().Now();
  DeviceDuration due = submitted;
  bool reachedDevice = false;
  fields->actual_length = 0;
  if (forcedStatus != 0) {
    fields->status = forcedStatus;
  } else if (plug.halted.count(fields->endpoint) != 0) {
    fields->status = -EPIPE;  // still halted: the device takes nothing
  } else if (fields->endpoint == kOutEndpoint) {
    auto* bytes = static_cast<const std::uint8_t*>(fields->buffer);
    const TransferOutcome outcome =
        device.ReceivePacket(std::span<const std::uint8_t>(bytes, length));
    due = device.transferEnd();
    reachedDevice = true;
    switch (outcome) {
      case TransferOutcome::Ok:
        fields->status = 0;
        fields->actual_length = static_cast<int>(length);
        break;
      case TransferOutcome::Stall:
        fields->status = -EPIPE;
        plug.halted.insert(fields->endpoint);
        break;
      case TransferOutcome::TimeOut:
        completed = false;  // the host gives up and discards it
        break;
      case TransferOutcome::Gone:
        fields->status = -ENODEV;
        gone = true;
        break;
    }
  } else {
    TransferOutcome outcome = TransferOutcome::Ok;
    std::optional<std::vector<std::uint8_t>> reply = device.TakeReply(&outcome);
    due = device.transferEnd();
    reachedDevice = true;
    switch (outcome) {
      case TransferOutcome::Ok:
        if (!reply) {
          completed = false;  // nothing to send: the host's read times out
          break;
        }
        {
          const std::size_t count = std::min(reply->size(), length);
          std::memcpy(fields->buffer, reply->data(), count);
          fields->actual_length = static_cast<int>(count);
          fields->status = reply->size() > length ? -EOVERFLOW : 0;
        }
        break;
      case TransferOutcome::Stall:
        fields->status = -EPIPE;
        plug.halted.insert(fields->endpoint);
        break;
      case TransferOutcome::TimeOut:
        completed = false;
        break;
      case TransferOutcome::Gone:
        fields->status = -ENODEV;
        gone = true;
        break;
    }
  }
  if (completed) {
    if (reachedDevice && options.recordTransfers) {
      transferTimes.push_back(UsbTransferTime{fields->endpoint == kInEndpoint, submitted, due});
    }
    Finish(urbs, std::move(urb), due);
  } else {
    urbs.pending.push_back(std::move(urb));
  }
  // A device that detached on this packet leaves the bus; one that reset has already been
  // re-enumerated by onReset.
  if (plug.present && (gone || !device.attached()))
    RemoveEnumeration(plug);
  UpdateReady(plug);
}

// A URB that the device has ended becomes reapable at its due time: at once on a clock that
// can jump there, else from the timer. URBs of one client complete in the order they ended.
void UmockdevBus::State::Finish(ClientUrbs& urbs, Urb urb, DeviceDuration due) {
  DeviceClock& clock = device.clock();
  clock.AdvanceTo(due);
  if (urbs.inFlight.empty() && clock.Now() >= due) {
    urbs.reapable.push_back(std::move(urb));
    return;
  }
  if (!urbs.inFlight.empty() && urbs.inFlight.back().due > due)
    due = urbs.inFlight.back().due;
  urbs.inFlight.push_back(TimedUrb{std::move(urb), due});
  Testbed().Schedule(this, due);
}

// From the timer, with the bus lock held: what the device's clock has made due.
void UmockdevBus::State::CompleteDue() {
  const DeviceDuration now = device.clock().Now();
  for (auto& plug : plugs) {
    bool completed = false;
    for (auto& [client, urbs] : plug->clients) {
      while (!urbs.inFlight.empty() && urbs.inFlight.front().due <= now) {
        urbs.reapable.push_back(std::move(urbs.inFlight.front().urb));
        urbs.inFlight.pop_front();
        ++traffic.completedLater;
        completed = true;
      }
    }
    if (completed)
      UpdateReady(*plug);
  }
  if (replugAt && now >= *replugAt) {
    replugAt.reset();
    if (device.attached() && current == nullptr)
      AddEnumeration();
  }
}

// The device has reset: it leaves the bus now and comes back at the same port, under a new
// device number, once the time it is away has passed on its clock.
void UmockdevBus::State::Reenumerate() {
  if (current)
    RemoveEnumeration(*current);
  replugAt.reset();
  if (const auto back = device.backOnBus()) {
    device.clock().AdvanceTo(*back);
    if (device.clock().Now() < *back) {
      replugAt = *back;
      Testbed().Schedule(this, *back);
      return;
    }
  }
  AddEnumeration();
}

// The oldest completed URB of the client, taken off its list, or nothing to reap.
std::optional<Urb> UmockdevBus::State::TakeReapable(UMockdevIoctlClient* client) {
  SweepClosedClients();
  Enumeration* plug = EnumerationOf(client);
  if (plug == nullptr)
    return std::nullopt;
  ClientUrbs& urbs = plug->clients[client];
  if (urbs.reapable.empty())
    return std::nullopt;
  Urb urb = std::move(urbs.reapable.front());
  urbs.reapable.pop_front();
  UpdateReady(*plug);
  return urb;
}

void UmockdevBus::State::Discard(UMockdevIoctlClient* client, Enumeration* plug) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  gulong address = 0;
  std::memcpy(&address, arg->data, sizeof address);
  if (plug != nullptr) {
    ClientUrbs& urbs = plug->clients[client];
    for (auto it = urbs.pending.begin(); it != urbs.pending.end(); ++it) {
      if (it->urb->client_addr != address)
        continue;
      it->fields()->status = -ENOENT;
      it->fields()->actual_length = 0;
      urbs.reapable.push_back(std::move(*it));
      urbs.pending.erase(it);
      ++traffic.discarded;
      umockdev_ioctl_client_complete(client, 0, 0);
      UpdateReady(*plug);
      return;
    }
    // One that the device has ended but that is not due yet ends now, as cancelled.
    for (auto it = urbs.inFlight.begin(); it != urbs.inFlight.end(); ++it) {
      if (it->urb.urb->client_addr != address)
        continue;
      it->urb.fields()->status = -ENOENT;
      it->urb.fields()->actual_length = 0;
      urbs.reapable.push_back(std::move(it->urb));
      urbs.inFlight.erase(it);
      ++traffic.discarded;
      umockdev_ioctl_client_complete(client, 0, 0);
      UpdateReady(*plug);
      return;
    }
  }
  umockdev_ioctl_client_complete(client, -1, EINVAL);
}

bool UmockdevBus::Available() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

UmockdevBus::UmockdevBus(EmulatedDevice& device, UmockdevBusOptions options) {
  device.timing().endpoints = options.endpoints;
  if (!Available()) {
    throw std::runtime_error("umockdev: run this program under umockdev-wrapper");
  }
  std::lock_guard<std::mutex> lock(BusMutex());
  SharedTestbed& shared = Testbed();
  state_ = std::make_unique<State>(device, options, shared.TakePort(options.port));
  auto* handler =
      static_cast<VantroUsbHandler*>(g_object_new(vantro_usb_handler_get_type(), nullptr));
  handler->state = state_.get();
  state_->handler = &handler->parent_instance;
  State* state = state_.get();
  state->previousOnReset = device.onReset;
  device.onReset = [state](DeviceMode next) {
    // Called from ReceivePacket, with the bus lock held.
    state->Reenumerate();
    if (state->previousOnReset)
      state->previousOnReset(next);
  };
  try {
    if (device.attached())
      state_->AddEnumeration();
  } catch (...) {
    device.onReset = state->previousOnReset;
    handler->state = nullptr;
    g_object_unref(handler);
    shared.GiveBackPort(state->port);
    throw;
  }
}

UmockdevBus::~UmockdevBus() {
  std::lock_guard<std::mutex> lock(BusMutex());
  State& state = *state_;
  SharedTestbed& shared = Testbed();
  shared.Forget(&state);
  if (state.current)
    state.RemoveEnumeration(*state.current);
  for (auto& plug : state.plugs)
    state.Retire(*plug);
  state.plugs.clear();
  for (UMockdevIoctlClient* client : state.openClients)
    g_object_unref(client);
  state.openClients.clear();
  reinterpret_cast<VantroUsbHandler*>(state.handler)->state = nullptr;
  g_object_unref(state.handler);
  state.device.onReset = state.previousOnReset;
  shared.GiveBackPort(state.port);
}

std::unique_lock<std::mutex> UmockdevBus::Lock() {
  return std::unique_lock<std::mutex>(BusMutex());
}

unsigned UmockdevBus::port() const {
  return state_->port;
}

std::string UmockdevBus::place() const {
  return std::to_string(kBusNumber) + "-" + std::to_string(state_->port);
}

void UmockdevBus::Unplug(int urbStatus) {
  std::lock_guard<std::mutex> lock(BusMutex());
  state_->replugAt.reset();
  state_->device.Detach();
  if (state_->current) {
    state_->current->goneUrbStatus = urbStatus == -ENODEV ? 0 : urbStatus;
    state_->RemoveEnumeration(*state_->current);
  }
}

void UmockdevBus::FailNextUrbs(int status, std::size_t count) {
  std::lock_guard<std::mutex> lock(BusMutex());
  state_->failingUrbs.insert(state_->failingUrbs.end(), count, status);
}

void UmockdevBus::Plug(DeviceMode mode) {
  std::lock_guard<std::mutex> lock(BusMutex());
  state_->replugAt.reset();
  if (state_->current)
    state_->RemoveEnumeration(*state_->current);
  state_->device.Attach(mode);
  state_->AddEnumeration();
}

void UmockdevBus::SetNodeAccessible(bool accessible) {
  std::lock_guard<std::mutex> lock(BusMutex());
  state_->nodeAccessible = accessible;
  if (state_->current)
    chmod(state_->current->fifoPath.c_str(), accessible ? 0666 : 0);
}

std::string UmockdevBus::DeviceNode() {
  std::lock_guard<std::mutex> lock(BusMutex());
  return state_->current ? state_->current->devnode : std::string();
}

std::size_t UmockdevBus::enumerations() {
  std::lock_guard<std::mutex> lock(BusMutex());
  return state_->enumerations;
}

UsbTrafficCounts UmockdevBus::traffic() {
  std::lock_guard<std::mutex> lock(BusMutex());
  state_->SweepClosedClients();
  return state_->traffic;
}

std::vector<UsbTransferTime> UmockdevBus::transferTimes() {
  std::lock_guard<std::mutex> lock(BusMutex());
  return state_->transferTimes;
}

}  // namespace vantro
