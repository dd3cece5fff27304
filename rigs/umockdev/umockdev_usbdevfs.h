// The usbdevfs side of a device on the umockdev bus: umockdev's ioctl handler for the device's
// nodes (a GObject subclass of UMockdevIoctlBase), the dispatch of the usbdevfs requests
// libusb makes (capabilities, claim and release, driver queries, halts, submit, reap and
// discard of bulk or interrupt URBs), each client's URB queues, and the clients themselves:
// one per open of a node, forgotten with their claim and URBs once the node is closed or the
// program that opened it has ended. Internal to the umockdev adapter.
#pragma once

#include <linux/usbdevice_fs.h>
#include <sys/types.h>
#include <umockdev.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/device_clock.h"
#include "emulator/emulated_device.h"
#include "rigs/umockdev/umockdev_bus_options.h"
#include "rigs/umockdev/umockdev_testbed.h"

namespace vantro::umockdev {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object)
      g_object_unref(object);
  }
};
using DataPtr = std::unique_ptr<UMockdevIoctlData, GObjectUnref>;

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

struct ClientUrbs {
  std::deque<Urb> pending;        // not completed yet (a transfer that times out stays here)
  std::deque<TimedUrb> inFlight;  // ended by the device, due later, in order
  std::deque<Urb> reapable;       // completed, waiting for REAPURBNDELAY
};

// One enumeration of the device: its number, its node, and the clients that opened that node.
struct DeviceNode {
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

  // umockdev's node is a regular file, which always polls ready, and libusb would spin on
  // it. The node is a FIFO instead, which polls writable (what libusb waits for) only while it
  // is empty: it is emptied while a URB can be reaped and filled otherwise.
  void UpdateReady();
  // Ends every URB that has not been reaped with the status, as when the device goes away.
  void EndAllUrbs(int status);
};

// Reads what an ioctl's client passed before the bus lock is taken: a submitted URB as the
// client's memory holds it (reading it asks the client for the bytes and waits for its
// answer). Empty when the request is no submission or the memory could not be read.
Urb ReadSubmittedUrb(UMockdevIoctlClient* client);

// The device whose nodes the handler serves, as the handler reaches it: the device at its port
// (umockdev_device.h). With the bus lock held, all of it.
class UsbdevfsDevice : public ScheduledDevice {
 public:
  virtual EmulatedDevice& emulated() = 0;
  virtual const UmockdevBusOptions& busOptions() const = 0;
  // The node that a client opened, if it is one of this device's.
  virtual DeviceNode* NodeOf(UMockdevIoctlClient* client) = 0;
  // The enumeration leaves the bus; its node stays until every client has closed it.
  virtual void RemoveEnumeration(DeviceNode& node) = 0;
  // Callbacks that a request made due, to be run once the bus lock is let go.
  virtual std::vector<std::function<void()>> TakeDeferred() = 0;

 protected:
  ~UsbdevfsDevice() = default;
};

class UsbdevfsHandler {
 public:
  explicit UsbdevfsHandler(UsbdevfsDevice& device);
  // With the bus lock held: no request reaches the device after this.
  ~UsbdevfsHandler();
  UsbdevfsHandler(const UsbdevfsHandler&) = delete;
  UsbdevfsHandler& operator=(const UsbdevfsHandler&) = delete;

  // What umockdev_testbed_attach_ioctl takes.
  UMockdevIoctlBase* base() const { return base_; }
  UsbdevfsDevice& device() const { return device_; }

  // With the bus lock held, all of the following.

  // A request of a client; answers it (umockdev_ioctl_client_complete) unless it is a reap.
  void Handle(UMockdevIoctlClient* client, Urb submitted);
  // The oldest completed URB of the client, taken off its list, or nothing to reap.
  std::optional<Urb> TakeReapable(UMockdevIoctlClient* client);
  void ClientConnected(UMockdevIoctlClient* client);
  // Forgets the clients that have closed the node or whose program has ended, and releases
  // what they held.
  void SweepClosedClients();
  // The URBs that become reapable at `due`: now, or from the timer.
  void Finish(ClientUrbs& urbs, Urb urb, DeviceDuration due);
  // The node's URBs that the device's clock has made due become reapable.
  void CompleteDue(DeviceNode& node, DeviceDuration now);

  void FailNextUrbs(int status, std::size_t count);
  const UsbTrafficCounts& traffic() const { return traffic_; }
  const std::vector<UsbTransferTime>& transferTimes() const { return transferTimes_; }

 private:
  // A client's connection to umockdev as this process holds it: the server end of the
  // socket, kept open by a descriptor of our own, which tells when the program at the other
  // end has closed it or ended (then umockdev may never notice: a program killed in the middle
  // of an ioctl leaves umockdev waiting for its answer for good).
  struct Connection {
    int fd = -1;
    ino_t inode = 0;
  };

  bool Gone(UMockdevIoctlClient* client, const Connection& connection) const;
  void Forget(UMockdevIoctlClient* client);
  void Submit(UMockdevIoctlClient* client, DeviceNode& node, int forcedStatus, Urb urb);
  void Discard(UMockdevIoctlClient* client, DeviceNode* node);

  UsbdevfsDevice& device_;
  UMockdevIoctlBase* base_ = nullptr;
  std::map<UMockdevIoctlClient*, Connection> clients_;  // referenced while here
  std::deque<int> failingUrbs_;                         // statuses for the next URBs
  UsbTrafficCounts traffic_;
  std::vector<UsbTransferTime> transferTimes_;
};

}  // namespace vantro::umockdev
