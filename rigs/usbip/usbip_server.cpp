#include "rigs/usbip/usbip_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "rigs/usbip/usbip_link.h"
#include "rigs/usbip/usbip_protocol.h"

namespace vantro {
namespace {

// vhci-hcd's state of a port that has no device (VDEV_ST_NULL).
constexpr unsigned kPortStateFree = 4;
// How often a device that waits for its port looks at vhci-hcd's status again: the kernel
// frees the port within milliseconds of the unplug.
constexpr DeviceDuration kPortPollInterval = std::chrono::milliseconds(5);

std::string ErrnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

SysfsVhci::SysfsVhci(std::string directory) : directory_(std::move(directory)) {}

std::optional<bool> SysfsVhci::PortFreeInStatus(std::string_view status, unsigned port) {
  std::istringstream lines{std::string(status)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    // Kernels since 4.13 start each line with the hub ("hs" or "ss"), older ones with the port.
    std::string number = first;
    const bool superSpeedHub = first == "ss";
    if (first == "hs" || superSpeedHub)
      fields >> number;
    std::string state;
    fields >> state;
    if (number.empty() || state.empty() ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;  // the heading
    if (std::stoul(number) != port)
      continue;
    // A port of the SuperSpeed hub takes no full-speed device.
    if (superSpeedHub)
      return std::nullopt;
    return std::stoul(state) == kPortStateFree;
  }
  return std::nullopt;
}

bool SysfsVhci::PortFree(unsigned port) {
  const std::string path = directory_ + "/status";
  std::ifstream file(path);
  if (!file)
    throw std::runtime_error("cannot read " + path + " (is vhci-hcd loaded?)");
  std::stringstream text;
  text << file.rdbuf();
  const std::optional<bool> free = PortFreeInStatus(text.str(), port);
  if (!free)
    throw std::runtime_error("vhci-hcd has no port " + std::to_string(port) +
                             " for a full-speed device");
  return *free;
}

void SysfsVhci::Attach(unsigned port, int socket, std::uint32_t devid, unsigned speed) {
  const std::string path = directory_ + "/attach";
  const int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (file < 0)
    throw std::runtime_error(ErrnoText("cannot open " + path));
  const std::string request = std::to_string(port) + " " + std::to_string(socket) + " " +
                              std::to_string(devid) + " " + std::to_string(speed);
  const ssize_t written = ::write(file, request.data(), request.size());
  const int error = errno;
  ::close(file);
  if (written != static_cast<ssize_t>(request.size())) {
    errno = written < 0 ? error : EIO;
    throw std::runtime_error(ErrnoText("vhci-hcd refused \"" + request + "\""));
  }
}

struct UsbipServer::Slot {
  enum class State { Waiting, Attached, Gone };

  std::size_t index = 0;
  UsbipServedDevice served;
  State state = State::Waiting;
  int fd = -1;
  std::unique_ptr<UsbipLink> link;
  std::uint32_t attachments = 0;
  std::optional<DeviceDuration> returnAt;
  bool waitingForPort = false;

  EmulatedDevice& device() const { return *served.device; }
  DeviceClock& clock() const { return served.device->clock(); }
};

UsbipServer::UsbipServer(VhciPorts& ports, std::vector<UsbipServedDevice> devices) : ports_(ports) {
  for (std::size_t i = 0; i < devices.size(); ++i) {
    auto slot = std::make_unique<Slot>();
    slot->index = i;
    slot->served = devices[i];
    slots_.push_back(std::move(slot));
  }
  stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopEvent_ < 0)
    throw std::runtime_error(ErrnoText("eventfd"));
}

UsbipServer::~UsbipServer() {
  for (auto& slot : slots_) {
    if (slot->fd >= 0)
      ::close(slot->fd);
  }
  ::close(stopEvent_);
}

std::uint32_t UsbipServer::Devid(std::size_t device, std::uint32_t attachment) {
  return static_cast<std::uint32_t>(device + 1) << 16 | (attachment & 0xFFFF);
}

void UsbipServer::RequestStop() {
  const std::uint64_t one = 1;
  // Only a full counter could refuse it, and then a stop is pending anyway.
  [[maybe_unused]] const ssize_t written = ::write(stopEvent_, &one, sizeof one);
}

void UsbipServer::Attach(Slot& slot) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::runtime_error(ErrnoText("socketpair"));
  const std::uint32_t devid = Devid(slot.index, ++slot.attachments);
  try {
    ports_.Attach(slot.served.port, pair[1], devid, usbip::kSpeedFull);
  } catch (...) {
    ::close(pair[0]);
    ::close(pair[1]);
    throw;
  }
  // The controller holds the other end now.
  ::close(pair[1]);
  slot.fd = pair[0];
  slot.link = std::make_unique<UsbipLink>(slot.device());
  slot.state = Slot::State::Attached;
  slot.waitingForPort = false;
  if (onEvent)
    onEvent(UsbipEvent{UsbipEvent::Kind::Attached, slot.index, slot.served.port, devid, {}});
}

void UsbipServer::Close(Slot& slot, const std::string& reason) {
  ::close(slot.fd);
  slot.fd = -1;
  slot.link.reset();
  if (onEvent)
    onEvent(UsbipEvent{UsbipEvent::Kind::Left, slot.index, slot.served.port, 0, reason});
}

void UsbipServer::Send(Slot& slot) {
  for (const std::vector<std::uint8_t>& message : slot.link->TakeDue(slot.clock().Now())) {
    std::size_t sent = 0;
    while (sent < message.size()) {
      const ssize_t n = ::send(slot.fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        Close(slot, "host closed");
        slot.state = Slot::State::Gone;
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }
}

void UsbipServer::Read(Slot& slot) {
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    const ssize_t n = ::recv(slot.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return;
    if (n <= 0) {
      Close(slot, "host closed");
      slot.state = Slot::State::Gone;
      return;
    }
    if (!slot.link->Receive(
            std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)))) {
      Close(slot, "protocol error");
      slot.state = Slot::State::Gone;
      return;
    }
  }
}

void UsbipServer::Advance(Slot& slot) {
  if (slot.state == Slot::State::Attached) {
    Send(slot);
    if (slot.state != Slot::State::Attached)
      return;
    const std::optional<UsbipLeaving> leaving = slot.link->leaving();
    if (!leaving)
      return;
    const std::optional<DeviceDuration> next = slot.link->nextDue();
    if (slot.clock().Now() < leaving->at || (next && *next <= leaving->at))
      return;
    const bool reset = leaving->reason == LeaveReason::Reset;
    Close(slot, reset ? "reset" : "departure");
    slot.state = Slot::State::Waiting;
    if (!reset && slot.served.returnAfter)
      slot.returnAt = slot.clock().Now() + *slot.served.returnAfter;
  }
  if (slot.state != Slot::State::Waiting)
    return;
  EmulatedDevice& device = slot.device();
  if (!device.attached()) {
    if (const std::optional<DeviceDuration> back = device.backOnBus()) {
      slot.clock().AdvanceTo(*back);
    } else if (slot.returnAt) {
      slot.clock().AdvanceTo(*slot.returnAt);
      if (slot.clock().Now() >= *slot.returnAt) {
        slot.returnAt.reset();
        device.Attach(device.IsSigned() ? DeviceMode::Application : DeviceMode::Bootloader);
      }
    }
  }
  if (!device.attached())
    return;
  slot.waitingForPort = !ports_.PortFree(slot.served.port);
  if (!slot.waitingForPort)
    Attach(slot);
}

std::optional<DeviceDuration> UsbipServer::Wait(const Slot& slot) const {
  const DeviceDuration now = slot.clock().Now();
  std::optional<DeviceDuration> until;
  const auto consider = [&](DeviceDuration due) {
    if (!until || due < *until)
      until = due;
  };
  if (slot.state == Slot::State::Attached) {
    if (const auto next = slot.link->nextDue())
      consider(*next);
    if (const auto leaving = slot.link->leaving())
      consider(leaving->at);
  } else if (slot.state == Slot::State::Waiting) {
    if (slot.waitingForPort)
      consider(now + kPortPollInterval);
    if (const auto back = slot.device().backOnBus())
      consider(*back);
    if (slot.returnAt)
      consider(*slot.returnAt);
  }
  if (!until)
    return std::nullopt;
  return std::max(DeviceDuration::zero(), *until - now);
}

void UsbipServer::Run() {
  for (;;) {
    for (auto& slot : slots_)
      Advance(*slot);

    std::vector<pollfd> polled{{stopEvent_, POLLIN, 0}};
    std::vector<Slot*> polledSlots{nullptr};
    std::optional<DeviceDuration> timeout;
    for (auto& slot : slots_) {
      if (slot->state == Slot::State::Attached) {
        polled.push_back({slot->fd, POLLIN, 0});
        polledSlots.push_back(slot.get());
      }
      if (const auto wait = Wait(*slot); wait && (!timeout || *wait < *timeout))
        timeout = wait;
    }
    timespec pause{};
    if (timeout) {
      pause.tv_sec = static_cast<time_t>(timeout->count() / 1'000'000'000);
      pause.tv_nsec = static_cast<long>(timeout->count() % 1'000'000'000);
    }
    const int ready = ::ppoll(polled.data(), polled.size(), timeout ? &pause : nullptr, nullptr);
    if (ready < 0 && errno != EINTR)
      throw std::runtime_error(ErrnoText("ppoll"));
    if (ready <= 0)
      continue;
    if (polled[0].revents != 0)
      break;
    for (std::size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents != 0 && polledSlots[i]->state == Slot::State::Attached) {
        Read(*polledSlots[i]);
        if (polledSlots[i]->state == Slot::State::Attached)
          Advance(*polledSlots[i]);
      }
    }
  }
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t drained = ::read(stopEvent_, &count, sizeof count);
  for (auto& slot : slots_) {
    if (slot->state == Slot::State::Attached) {
      Close(*slot, "stopped");
      slot->state = Slot::State::Waiting;
    }
  }
}

}  // namespace vantro
