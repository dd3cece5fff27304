// Serves EmulatedDevices to the Linux kernel over USB/IP: each device is attached to a port of
// vhci-hcd (the kernel's virtual host controller) with one end of a stream socket pair, and the
// kernel enumerates it as a real full-speed USB device (hub driver, device node, udev). The
// server answers the USB/IP requests that come over each socket (UsbipLink) and sends each
// reply when the device's clock says its transfer has ended.
//
// Unplug and return. When a device leaves the bus (it took ResetDevice, or a scripted
// departure) the server closes its socket, which the kernel sees as an unplug. A device that
// comes back (after a reset, once the re-enumeration time of its timing model has passed on
// its clock; after a departure, when it is attached again) is attached again at the same port,
// once vhci-hcd's status shows that port free, with a new socket and a new devid. A socket that
// the host closes (a detach through vhci-hcd's sysfs) takes the device away for good.
//
// The server runs on one thread (Run) and owns the devices' use while it runs: nothing else may
// touch them until Run has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/emulated_device.h"

namespace vantro {

// Where devices are plugged in: vhci-hcd's sysfs files, or a test's stand-in for them.
class VhciPorts {
 public:
  virtual ~VhciPorts() = default;
  // True when no device is on the port, so that it can take one.
  virtual bool PortFree(unsigned port) = 0;
  // Hands the host's end of a connected stream socket to the controller, which keeps its own
  // reference to it; the caller closes its descriptor afterwards. Throws std::runtime_error
  // when the controller refuses.
  virtual void Attach(unsigned port, int socket, std::uint32_t devid, unsigned speed) = 0;
};

// vhci-hcd through sysfs: `status` lists the ports ("hs  0000 004 000 00000000 000000 0-0",
// hub, port, state, speed, devid, socket, bus id; state 004 is a free port), `attach` takes
// "PORT FD DEVID SPEED" (Documentation/usb/usbip_protocol.rst and the driver's vhci_sysfs.c).
class SysfsVhci final : public VhciPorts {
 public:
  static constexpr const char* kDefaultDirectory = "/sys/devices/platform/vhci_hcd.0";

  explicit SysfsVhci(std::string directory = kDefaultDirectory);
  bool PortFree(unsigned port) override;
  void Attach(unsigned port, int socket, std::uint32_t devid, unsigned speed) override;

  // What a status text says about a port: free or taken, or nothing when it lists no such port
  // or only one of the SuperSpeed hub (full-speed devices go to the USB 2.0 hub's ports).
  static std::optional<bool> PortFreeInStatus(std::string_view status, unsigned port);

 private:
  std::string directory_;
};

// One device to serve, at a port of vhci-hcd's first controller: one of its USB 2.0 hub, the
// first ports (0 to 14 with Debian's kernel, which builds vhci-hcd with 15 ports a hub).
struct UsbipServedDevice {
  EmulatedDevice* device = nullptr;
  unsigned port = 0;
  // After a departure the device comes back once this much time has passed on its clock
  // (in the mode it boots into); without it, it stays away.
  std::optional<DeviceDuration> returnAfter;
};

struct UsbipEvent {
  enum class Kind { Attached, Left };
  Kind kind = Kind::Attached;
  std::size_t device = 0;  // index in the served list
  unsigned port = 0;
  std::uint32_t devid = 0;  // Attached: the devid written into the attach request
  std::string reason;       // Left: "reset", "departure", "host closed", "stopped"
};

class UsbipServer {
 public:
  UsbipServer(VhciPorts& ports, std::vector<UsbipServedDevice> devices);
  ~UsbipServer();
  UsbipServer(const UsbipServer&) = delete;
  UsbipServer& operator=(const UsbipServer&) = delete;

  // Called on the server's thread for every attach and every unplug.
  std::function<void(const UsbipEvent&)> onEvent;

  // Attaches every device and serves them until RequestStop; then closes every socket (the
  // devices leave the bus) and returns. Throws std::runtime_error when a device cannot be
  // attached.
  void Run();
  // Makes Run return; safe to call from any thread and from a signal handler.
  void RequestStop();

  // The devid of an attachment: bus 1 with the device's number from 1 as the high half (as
  // the kernel's own server forms it), the count of its attachments from 1 as the low half.
  static std::uint32_t Devid(std::size_t device, std::uint32_t attachment);

  struct Slot;

 private:
  void Attach(Slot& slot);
  void Close(Slot& slot, const std::string& reason);
  void Send(Slot& slot);
  void Read(Slot& slot);
  void Advance(Slot& slot);
  // Device time until the slot needs attention, in wall time; nothing when it waits on its
  // socket alone.
  std::optional<DeviceDuration> Wait(const Slot& slot) const;

  VhciPorts& ports_;
  std::vector<std::unique_ptr<Slot>> slots_;
  int stopEvent_ = -1;
};

}  // namespace vantro
