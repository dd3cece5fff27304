// The USB library seam over libusb: the backend that talks to a real device (on Linux, macOS,
// and on Windows with the WinUSB driver bound to the device).
//
// The program opens and closes both pipes around every exchange, some 8,600 times per upload,
// so opening a pipe must be cheap. The libusb context lives as long as the object (or the
// last library that shares it); the device is opened, and the interface that carries the endpoint
// claimed, on the first open and kept while the device stays attached: a pipe is then only an entry
// in a table. The handle is dropped when a transfer or a hot-plug event says that the device has
// gone (unplugged, or re-enumerating after a reset or a hand-over to the bootloader), and the next
// open finds the device again.
//
// Instances and places: the matching devices are ordered by bus number, then by port path
// (the ports from the root hub down), and instance n is the n-th of them; the place of a device
// is its bus and port path, "1-4.2" for port 2 of a hub at port 4 of bus 1, as Linux names it.
// A library bound to a place sees only the device there, as instance 0: instance numbers shift
// while another device of the bus re-enumerates, a place does not.
//
// Several sessions at once: each session (one thread) has a library of its own, all over one
// shared LibusbContext where libusb allows it (LibusbContext::SharedAcrossThreads); each
// library holds its own handle, claim and pipes, and learns of its device's departure from the
// context. One library is used by one thread at a time.
//
// Last-error codes, the one place they are decided:
//   open: no matching device, bad device or endpoint text   -> ERROR_FILE_NOT_FOUND (2)
//         the device node may not be opened (LIBUSB_ERROR_ACCESS) -> ERROR_ACCESS_DENIED (5)
//         the interface is held by another program (BUSY)  -> ERROR_BUSY (170)
//         on Windows, bound to no driver libusb opens (NOT_SUPPORTED) -> ERROR_NOT_SUPPORTED (50)
//         (the claim is taken again at the first open of every operation)
//         anything else                                     -> ERROR_GEN_FAILURE (31)
//   write/read: unknown or stale pipe, device gone (NO_DEVICE; NOT_FOUND or IO once it has
//         left the bus)                                      -> ERROR_INVALID_HANDLE (6)
//         time-out (LIBUSB_ERROR_TIMEOUT)                    -> ERROR_SEM_TIMEOUT (121)
//         stall (LIBUSB_ERROR_PIPE), overflow and the rest   -> ERROR_GEN_FAILURE (31)
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/libusb_calls.h"
#include "transport/libusb_context.h"
#include "transport/usb_library.h"

namespace vantro {

class LibusbLibrary : public UsbLibrary {
 public:
  // Version of this layer, in the upper 16 bits of MPUSBGetDLLVersion.
  static constexpr std::uint32_t kLayerVersion = 0x0100;  // 1.0

  // With a context of its own, seeing every device.
  explicit LibusbLibrary(LibusbOptions options = {});
  // Over a context that other libraries share; bound to a place, it sees only the device
  // there.
  explicit LibusbLibrary(std::shared_ptr<LibusbContext> context,
                         std::optional<std::string> place = std::nullopt);
  ~LibusbLibrary() override;
  LibusbLibrary(const LibusbLibrary&) = delete;
  LibusbLibrary& operator=(const LibusbLibrary&) = delete;

  // Upper 16 bits: this layer (1.0); lower 16 bits: libusb's minor and micro version, e.g.
  // 0x0100001A with libusb 1.0.26.
  std::uint32_t MPUSBGetDLLVersion() override;
  std::uint32_t MPUSBGetDeviceCount(const char* deviceId) override;
  PipeHandle MPUSBOpen(std::uint32_t instance, const char* deviceId, const char* endpoint,
                       std::uint32_t direction, std::uint32_t reserved) override;
  std::uint32_t MPUSBRead(PipeHandle pipe, void* data, std::uint32_t length,
                          std::uint32_t* lengthRead, std::uint32_t timeoutMs) override;
  std::uint32_t MPUSBWrite(PipeHandle pipe, const void* data, std::uint32_t length,
                           std::uint32_t* lengthSent, std::uint32_t timeoutMs) override;
  bool MPUSBClose(PipeHandle pipe) override;
  // The calling thread's code, shared by all instances, as the operating system keeps it.
  std::uint32_t GetLastError() const override;
  // The libusb error name, the libusb call and what it means for the device, of the calling
  // thread's latest failed call that reached libusb.
  UsbErrorDetail LastErrorDetail() const override;
  // Releases the claimed interface, so that another program may claim it until the next
  // operation's first open claims it again; the device stays open.
  void EndOperation() override;

  // Bus and port path of each matching device, in instance order.
  std::vector<std::string> DevicePlaces(const char* deviceId) override;
  // From libusb's hot-plug events where the platform has them, else by looking at the bus
  // every kPlacesPollInterval.
  bool WaitForPlacesChange(const char* deviceId, std::chrono::milliseconds timeout) override;

  // "libusb 1.0.26.11724", for diagnostics.
  static std::string LibusbVersionText();

  // For tests: how often the device was opened, and pipes open now.
  std::size_t deviceOpens() const { return deviceOpens_; }
  std::size_t openPipeCount() const { return pipes_.size(); }

 private:
  struct Pipe {
    std::uint8_t endpoint;  // 0x01 or 0x81 for "\MCHP_EP1"
    bool interrupt;         // else bulk
    std::uint64_t link;     // the opened device it belongs to
  };
  struct Endpoint {
    std::uint8_t address = 0;
    bool interrupt = false;
  };

  struct AttachedDevice {
    std::string place;
    std::vector<std::uint8_t> sortKey;  // bus number, then the port path
    libusb::DeviceRef device;
  };
  // The matching devices in instance order (only the one at the place, when a place is
  // given); each holds a reference until the list goes. It also tells whether a given device
  // is still on the bus.
  class DeviceList {
   public:
    DeviceList(libusb::Context* context, std::uint16_t vendor, std::uint16_t product,
               const std::optional<std::string>& place, libusb::Device* sought = nullptr);
    bool ok() const { return ok_; }
    std::vector<AttachedDevice>& devices() { return devices_; }
    bool soughtPresent() const { return soughtPresent_; }

   private:
    bool ok_ = false;
    bool soughtPresent_ = false;
    std::vector<AttachedDevice> devices_;
  };

  // The interface (and alternate setting) that carries the endpoint, with its endpoints.
  struct InterfaceChoice {
    int number = -1;
    int alternate = 0;
    std::map<std::uint8_t, Endpoint> endpoints;
  };

  bool LinkUsable(std::uint32_t instance, std::uint16_t vendor, std::uint16_t product) const;
  // Opening the link in its three steps; each returns the last-error code it left (and
  // ERROR_SUCCESS), and what it holds is let go when a later step fails.
  std::uint32_t FindDevice(std::uint32_t instance, std::uint16_t vendor, std::uint16_t product,
                           libusb::DeviceRef& found) const;
  static std::uint32_t FindInterface(libusb::Device* device, std::uint8_t endpointNumber,
                                     InterfaceChoice& choice);
  static std::uint32_t OpenAndClaim(libusb::Device* device, const InterfaceChoice& choice,
                                    libusb::HandleRef& opened);
  std::uint32_t OpenLink(std::uint32_t instance, std::uint16_t vendor, std::uint16_t product,
                         std::uint8_t endpointNumber);
  UsbErrorDetail StalePipeDetail() const;
  void DropLink();
  void DrainIn();
  std::uint32_t Claim();
  void PumpEvents();
  // The opened device has left: a transfer or a count said so, or a hot-plug event.
  bool Departed() const;
  const Pipe* UsablePipe(PipeHandle handle, bool in) const;
  std::uint32_t Transfer(const Pipe& pipe, unsigned char* data, std::uint32_t length,
                         std::uint32_t* transferred, std::uint32_t timeoutMs);

  std::shared_ptr<LibusbContext> context_;
  std::optional<std::string> place_;  // the one place this library sees, when bound

  // The opened device: kept across transactions while it stays attached.
  libusb::DeviceRef device_;
  libusb::HandleRef handle_;
  int interface_ = -1;
  bool claimed_ = false;
  std::uint32_t instance_ = 0;
  std::uint16_t vendor_ = 0;
  std::uint16_t product_ = 0;
  std::map<std::uint8_t, Endpoint> endpoints_;  // of the claimed interface
  bool deviceLeft_ = false;                     // noticed by this library itself
  LibusbContext::WatchToken watch_ = 0;         // the context's watch of the opened device
  std::uint64_t link_ = 0;                      // grows with every open of the device

  std::map<PipeHandle, Pipe> pipes_;
  PipeHandle nextPipe_ = 1;
  std::size_t deviceOpens_ = 0;
};

// Parses "vid_XXXX&pid_YYYY" (four hex digits each, any case). False for anything else.
bool ParseDeviceId(const char* deviceId, std::uint16_t* vendor, std::uint16_t* product);

// Parses "\MCHP_EPn" (n from 1 to 15, any case) into n. False for anything else.
bool ParseEndpointName(const char* endpoint, std::uint8_t* number);

}  // namespace vantro
