#include "rigs/umockdev/umockdev_usbdevfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <span>
#include <sstream>
#include <type_traits>
#include <utility>

#include "rigs/descriptors/usb_descriptors.h"
#include "rigs/umockdev/umockdev_testbed.h"

// The GObject subclass of UMockdevIoctlBase that umockdev calls for the device's nodes.
extern "C" {
struct VantroUsbHandler {
  UMockdevIoctlBase parent_instance;
  vantro::umockdev::UsbdevfsHandler* handler;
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

namespace vantro::umockdev {
namespace {

constexpr unsigned kInterfaceNumber = 0;
using usb::kInEndpoint;
using usb::kOutEndpoint;

UsbdevfsHandler* HandlerOf(UMockdevIoctlBase* base) {
  return reinterpret_cast<VantroUsbHandler*>(base)->handler;
}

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

// The callbacks that the request made due, run after the bus lock is let go.
void RunDeferred(std::vector<std::function<void()>> callbacks) {
  for (const auto& callback : callbacks)
    callback();
}

// What waits for the client (reading or writing its memory) happens outside the bus lock, so
// that the timer and the other devices' work never wait for one client's answer; so do the
// callbacks that a request made due.
gboolean HandleIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
  const gulong request = umockdev_ioctl_client_get_request(client);
  Urb submitted;
  if (request == USBDEVFS_SUBMITURB)
    submitted = ReadSubmittedUrb(client);
  std::optional<Urb> reaped;
  std::vector<std::function<void()>> deferred;
  {
    std::lock_guard<std::mutex> lock(BusMutex());
    UsbdevfsHandler* handler = HandlerOf(base);
    if (handler == nullptr) {
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return TRUE;
    }
    if (request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB) {
      handler->Handle(client, std::move(submitted));
    } else {
      // Completions stay reapable after the device has gone.
      reaped = handler->TakeReapable(client);
    }
    deferred = handler->device().TakeDeferred();
  }
  RunDeferred(std::move(deferred));
  if (request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB)
    return TRUE;
  if (!reaped) {
    umockdev_ioctl_client_complete(client, -1, EAGAIN);
    return TRUE;
  }
  DataPtr pointer = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*));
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

void ClientConnected(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
  std::lock_guard<std::mutex> lock(BusMutex());
  if (UsbdevfsHandler* handler = HandlerOf(base))
    handler->ClientConnected(client);
}

void ClientVanished(UMockdevIoctlBase* base, UMockdevIoctlClient* /*client*/) {
  std::lock_guard<std::mutex> lock(BusMutex());
  if (UsbdevfsHandler* handler = HandlerOf(base))
    handler->SweepClosedClients();
}

// The connected sockets bound to `path` (a listener's accepted connections): their inodes,
// from the kernel's table of Unix sockets.
std::set<ino_t> ConnectedSocketsAt(const std::string& path) {
  std::set<ino_t> inodes;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, references, protocol, flags, type, state, name;
    unsigned long inode = 0;
    if (fields >> number >> references >> protocol >> flags >> type >> state >> inode >> name &&
        state == "03" && name == path) {
      inodes.insert(static_cast<ino_t>(inode));
    }
  }
  return inodes;
}

// The server end of a client's new connection to the ioctl socket at `path`, found among this
// process's descriptors (umockdev accepts it on the thread that calls ClientConnected, at once,
// before it accepts the next): the one connected socket bound to the path that no earlier look
// has seen. A descriptor of our own refers to it; -1 when it cannot be told apart. The sockets
// seen are remembered while they are open, also those of clients already forgotten whose
// connection umockdev has not closed yet (or never closes). Only names are read, no other
// thread's descriptor is touched.
struct FoundSocket {
  int fd = -1;
  ino_t inode = 0;
};
FoundSocket FindNewConnection(const std::string& path) {
  static auto* seen = new std::map<ino_t, std::string>;  // and the path of each
  const std::set<ino_t> connected = ConnectedSocketsAt(path);
  for (auto it = seen->begin(); it != seen->end();)
    it = it->second == path && connected.count(it->first) == 0 ? seen->erase(it) : std::next(it);
  std::vector<FoundSocket> candidates;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    return FoundSocket{};
  while (const dirent* entry = readdir(dir)) {
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0)
      continue;
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) != 1 ||
        connected.count(static_cast<ino_t>(inode)) == 0 || seen->count(inode) != 0) {
      continue;
    }
    candidates.push_back(FoundSocket{std::atoi(entry->d_name), static_cast<ino_t>(inode)});
  }
  closedir(dir);
  for (const FoundSocket& candidate : candidates)
    seen->emplace(candidate.inode, path);
  if (candidates.size() != 1)
    return FoundSocket{};
  FoundSocket found = candidates.front();
  found.fd = fcntl(found.fd, F_DUPFD_CLOEXEC, 0);
  return found.fd >= 0 ? found : FoundSocket{};
}

// Clients whose program ended while umockdev still holds their connection open (it waits for
// an answer that never comes): umockdev complains when such a client is destroyed, so the
// last reference is kept until the process ends.
void KeepUntilExit(UMockdevIoctlClient* client) {
  static auto* kept = new std::vector<UMockdevIoctlClient*>;
  kept->push_back(client);
}

template <typename Entry>
Urb& UrbOf(Entry& entry) {
  if constexpr (std::is_same_v<Entry, TimedUrb>)
    return entry.urb;
  else
    return entry;
}

// Ends the URB at the client's address in the queue as cancelled, if it is there.
template <typename Queue>
bool Cancel(Queue& queue, gulong address, std::deque<Urb>& reapable) {
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    Urb& urb = UrbOf(*it);
    if (urb.urb->client_addr != address)
      continue;
    urb.fields()->status = -ENOENT;
    urb.fields()->actual_length = 0;
    reapable.push_back(std::move(urb));
    queue.erase(it);
    return true;
  }
  return false;
}

}  // namespace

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

void DeviceNode::UpdateReady() {
  bool reapableNow = false;
  for (const auto& [client, urbs] : clients) {
    if (!urbs.reapable.empty())
      reapableNow = true;
  }
  if (fifo < 0 || ready == reapableNow)
    return;
  ready = reapableNow;
  char block[4096] = {};
  if (ready) {
    while (read(fifo, block, sizeof block) > 0) {
    }
  } else {
    while (write(fifo, block, sizeof block) > 0) {
    }
  }
}

void DeviceNode::EndAllUrbs(int status) {
  for (auto& [client, urbs] : clients) {
    while (!urbs.inFlight.empty()) {
      urbs.pending.push_back(std::move(urbs.inFlight.front().urb));
      urbs.inFlight.pop_front();
    }
    while (!urbs.pending.empty()) {
      Urb urb = std::move(urbs.pending.front());
      urbs.pending.pop_front();
      urb.fields()->status = status;
      urb.fields()->actual_length = 0;
      urbs.reapable.push_back(std::move(urb));
    }
  }
  UpdateReady();
}

UsbdevfsHandler::UsbdevfsHandler(UsbdevfsDevice& device) : device_(device) {
  auto* object =
      static_cast<VantroUsbHandler*>(g_object_new(vantro_usb_handler_get_type(), nullptr));
  object->handler = this;
  base_ = &object->parent_instance;
}

UsbdevfsHandler::~UsbdevfsHandler() {
  for (auto& [client, connection] : clients_) {
    if (connection.fd >= 0)
      close(connection.fd);
    g_object_unref(client);
  }
  clients_.clear();
  reinterpret_cast<VantroUsbHandler*>(base_)->handler = nullptr;
  g_object_unref(base_);
}

void UsbdevfsHandler::ClientConnected(UMockdevIoctlClient* client) {
  ++traffic_.clientsConnected;
  Connection connection;
  if (const char* devnode = umockdev_ioctl_client_get_devnode(client)) {
    const FoundSocket found =
        FindNewConnection(SharedTestbed::Get().RootDir() + "/ioctl" + devnode);
    connection.fd = found.fd;
    connection.inode = found.inode;
  }
  // Held until the client is seen gone, so that the pointer stays valid until then.
  clients_.emplace(static_cast<UMockdevIoctlClient*>(g_object_ref(client)), connection);
  if (DeviceNode* node = device_.NodeOf(client))
    node->clients[client];
}

bool UsbdevfsHandler::Gone(UMockdevIoctlClient* client, const Connection& connection) const {
  if (!umockdev_ioctl_client_get_connected(client))
    return true;
  if (connection.fd < 0)
    return false;
  // The program at the other end has closed its end: it closed the node, or it has ended.
  pollfd poll{connection.fd, POLLRDHUP, 0};
  return ::poll(&poll, 1, 0) > 0 && (poll.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void UsbdevfsHandler::Forget(UMockdevIoctlClient* client) {
  ++traffic_.clientsClosed;
  if (DeviceNode* node = device_.NodeOf(client)) {
    node->clients.erase(client);
    // Closing the node releases what the client claimed.
    if (node->claimedBy == client)
      node->claimedBy = nullptr;
    node->UpdateReady();
  }
  if (umockdev_ioctl_client_get_connected(client))
    KeepUntilExit(client);
  else
    g_object_unref(client);
}

// umockdev does not always say when a connection has closed, and never when the program at
// the other end was killed inside an ioctl, hence the look at every request.
void UsbdevfsHandler::SweepClosedClients() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (!Gone(it->first, it->second)) {
      ++it;
      continue;
    }
    UMockdevIoctlClient* client = it->first;
    if (it->second.fd >= 0)
      close(it->second.fd);
    it = clients_.erase(it);
    Forget(client);
  }
}

void UsbdevfsHandler::Handle(UMockdevIoctlClient* client, Urb submitted) {
  SweepClosedClients();
  const gulong request = umockdev_ioctl_client_get_request(client);
  const auto complete = [client](glong result, gint error) {
    umockdev_ioctl_client_complete(client, result, error);
  };
  // A request that reaches us after its program has gone changes nothing.
  if (clients_.count(client) == 0)
    return complete(-1, ENODEV);
  DeviceNode* node = device_.NodeOf(client);

  // Discards and completions work after the device has gone; everything else fails then.
  if (request == USBDEVFS_DISCARDURB)
    return Discard(client, node);
  if (node != nullptr && !node->present && node->goneUrbStatus != 0 &&
      request == USBDEVFS_SUBMITURB) {
    return Submit(client, *node, node->goneUrbStatus, std::move(submitted));
  }
  if (node == nullptr || !node->present || !device_.emulated().attached())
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
        if (node->claimedBy != client)
          return complete(-1, EINVAL);
        node->claimedBy = nullptr;
        return complete(0, 0);
      }
      // Held by a driver, or by another open of the node: as the kernel, refuse.
      if (node->driverBound || (node->claimedBy != nullptr && node->claimedBy != client))
        return complete(-1, EBUSY);
      node->claimedBy = client;
      ++traffic_.claims;
      return complete(0, 0);
    }
    case USBDEVFS_GETDRIVER: {
      DataPtr query = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_getdriver));
      if (!query)
        return complete(-1, EFAULT);
      auto* getdriver = reinterpret_cast<usbdevfs_getdriver*>(query->data);
      if (getdriver->interface != kInterfaceNumber || !node->driverBound)
        return complete(-1, ENODATA);
      std::snprintf(getdriver->driver, sizeof getdriver->driver, "%s", "usbtest");
      return complete(0, 0);
    }
    case USBDEVFS_IOCTL: {
      DataPtr command = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_ioctl));
      if (!command)
        return complete(-1, EFAULT);
      const auto* ioctl = reinterpret_cast<const usbdevfs_ioctl*>(command->data);
      if (ioctl->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        if (!node->driverBound)
          return complete(-1, ENODATA);
        node->driverBound = false;
        ++traffic_.driverDetaches;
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
      node->halted.erase(*endpoint);
      ++traffic_.haltsCleared;
      return complete(0, 0);
    }
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_RESETEP:
      return complete(0, 0);
    case USBDEVFS_SUBMITURB: {
      int forcedStatus = 0;
      if (!failingUrbs_.empty()) {
        forcedStatus = failingUrbs_.front();
        failingUrbs_.pop_front();
      }
      return Submit(client, *node, forcedStatus, std::move(submitted));
    }
    default:
      return complete(-1, ENOTTY);
  }
}

// Takes a URB and, unless forcedStatus ends it without the device, carries it to the device:
// an OUT URB to ReceivePacket, an IN URB to TakeReply.
void UsbdevfsHandler::Submit(UMockdevIoctlClient* client, DeviceNode& node, int forcedStatus,
                             Urb urb) {
  if (!urb.urb)
    return umockdev_ioctl_client_complete(client, -1, EFAULT);
  usbdevfs_urb* fields = urb.fields();
  const std::size_t length = fields->buffer_length > 0 ? fields->buffer_length : 0;
  ++traffic_.submitted;
  if (fields->type == USBDEVFS_URB_TYPE_BULK)
    ++traffic_.bulkUrbs;
  if (fields->type == USBDEVFS_URB_TYPE_INTERRUPT)
    ++traffic_.interruptUrbs;

  // The kernel refuses a URB whose type does not fit the endpoint, or one for an interface
  // that a driver holds.
  const unsigned char expectedType = device_.busOptions().endpoints == EndpointKind::Bulk
                                         ? USBDEVFS_URB_TYPE_BULK
                                         : USBDEVFS_URB_TYPE_INTERRUPT;
  if (fields->endpoint != kOutEndpoint && fields->endpoint != kInEndpoint)
    return umockdev_ioctl_client_complete(client, -1, ENOENT);
  if (fields->type != expectedType)
    return umockdev_ioctl_client_complete(client, -1, EINVAL);
  // A URB on an interface that nobody claimed claims it for the client, as the kernel does;
  // one that a driver or another client holds is refused.
  if (forcedStatus == 0) {
    if ((node.driverBound && node.claimedBy == nullptr) ||
        (node.claimedBy != nullptr && node.claimedBy != client)) {
      return umockdev_ioctl_client_complete(client, -1, EBUSY);
    }
    node.claimedBy = client;
  }
  umockdev_ioctl_client_complete(client, 0, 0);

  EmulatedDevice& emulated = device_.emulated();
  ClientUrbs& urbs = node.clients[client];
  bool completed = true;
  bool gone = false;
  // A URB that does not reach the device ends at once; one that does, when the device's clock
  // says its transfer has ended.
  const DeviceDuration submitted = emulated.clock().Now();
  DeviceDuration due = submitted;
  const bool in = fields->endpoint == kInEndpoint;
  fields->actual_length = 0;
  if (forcedStatus != 0) {
    fields->status = forcedStatus;
  } else if (node.halted.count(fields->endpoint) != 0) {
    fields->status = -EPIPE;  // still halted: the device takes nothing
  } else {
    TransferOutcome outcome = TransferOutcome::Ok;
    std::optional<std::vector<std::uint8_t>> reply;
    if (in) {
      reply = emulated.TakeReply(&outcome);
    } else {
      auto* bytes = static_cast<const std::uint8_t*>(fields->buffer);
      outcome = emulated.ReceivePacket(std::span<const std::uint8_t>(bytes, length));
    }
    due = emulated.transferEnd();
    switch (outcome) {
      case TransferOutcome::Ok:
        if (!in) {
          fields->status = 0;
          fields->actual_length = static_cast<int>(length);
        } else if (reply) {
          const std::size_t count = std::min(reply->size(), length);
          std::memcpy(fields->buffer, reply->data(), count);
          fields->actual_length = static_cast<int>(count);
          fields->status = reply->size() > length ? -EOVERFLOW : 0;
        } else {
          completed = false;  // nothing to send: the host's read times out
        }
        break;
      case TransferOutcome::Stall:
        fields->status = -EPIPE;
        node.halted.insert(fields->endpoint);
        break;
      case TransferOutcome::TimeOut:
        completed = false;  // the host gives up and discards it
        break;
      case TransferOutcome::Gone:
        fields->status = -ENODEV;
        gone = true;
        break;
    }
    if (completed && device_.busOptions().recordTransfers)
      transferTimes_.push_back(UsbTransferTime{in, submitted, due});
  }
  if (completed)
    Finish(urbs, std::move(urb), due);
  else
    urbs.pending.push_back(std::move(urb));
  // A device that detached on this packet leaves the bus; one that reset has already been
  // re-enumerated.
  if (node.present && (gone || !emulated.attached()))
    device_.RemoveEnumeration(node);
  node.UpdateReady();
}

// A URB that the device has ended becomes reapable at its due time: at once on a clock that
// can jump there, else from the timer. URBs of one client complete in the order they ended.
void UsbdevfsHandler::Finish(ClientUrbs& urbs, Urb urb, DeviceDuration due) {
  DeviceClock& clock = device_.clock();
  clock.AdvanceTo(due);
  if (urbs.inFlight.empty() && clock.Now() >= due) {
    urbs.reapable.push_back(std::move(urb));
    return;
  }
  if (!urbs.inFlight.empty() && urbs.inFlight.back().due > due)
    due = urbs.inFlight.back().due;
  urbs.inFlight.push_back(TimedUrb{std::move(urb), due});
  SharedTestbed::Get().Schedule(&device_, due);
}

void UsbdevfsHandler::CompleteDue(DeviceNode& node, DeviceDuration now) {
  bool completed = false;
  for (auto& [client, urbs] : node.clients) {
    while (!urbs.inFlight.empty() && urbs.inFlight.front().due <= now) {
      urbs.reapable.push_back(std::move(urbs.inFlight.front().urb));
      urbs.inFlight.pop_front();
      ++traffic_.completedLater;
      completed = true;
    }
  }
  if (completed)
    node.UpdateReady();
}

std::optional<Urb> UsbdevfsHandler::TakeReapable(UMockdevIoctlClient* client) {
  SweepClosedClients();
  DeviceNode* node = device_.NodeOf(client);
  if (node == nullptr || clients_.count(client) == 0)
    return std::nullopt;
  ClientUrbs& urbs = node->clients[client];
  if (urbs.reapable.empty())
    return std::nullopt;
  Urb urb = std::move(urbs.reapable.front());
  urbs.reapable.pop_front();
  node->UpdateReady();
  return urb;
}

// A URB not completed yet, or one that the device has ended but that is not due yet, ends
// now as cancelled.
void UsbdevfsHandler::Discard(UMockdevIoctlClient* client, DeviceNode* node) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  gulong address = 0;
  std::memcpy(&address, arg->data, sizeof address);
  if (node != nullptr) {
    ClientUrbs& urbs = node->clients[client];
    if (Cancel(urbs.pending, address, urbs.reapable) ||
        Cancel(urbs.inFlight, address, urbs.reapable)) {
      ++traffic_.discarded;
      umockdev_ioctl_client_complete(client, 0, 0);
      node->UpdateReady();
      return;
    }
  }
  umockdev_ioctl_client_complete(client, -1, EINVAL);
}

void UsbdevfsHandler::FailNextUrbs(int status, std::size_t count) {
  failingUrbs_.insert(failingUrbs_.end(), count, status);
}

}  // namespace vantro::umockdev

static void vantro_usb_handler_class_init(VantroUsbHandlerClass* klass) {
  UMockdevIoctlBaseClass* base = &klass->parent_class;
  base->handle_ioctl = vantro::umockdev::HandleIoctl;
  base->client_connected = vantro::umockdev::ClientConnected;
  base->client_vanished = vantro::umockdev::ClientVanished;
}

static void vantro_usb_handler_init(VantroUsbHandler* self) {
  self->handler = nullptr;
}
