// The host side of one of several devices on the umockdev bus: a USB library that talks only to
// the device at one place, for tests and benchmarks that drive each device from a thread of
// its own. Needs no test framework.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transport/libusb_library.h"

struct libusb_context;

namespace vantro {

// The library of one host thread among several, each driving one of several devices on the
// bus: a LibusbLibrary of its own (with its own libusb context) that opens the device at the
// given place ("1-2") whatever instance the program asks for, and none other.
class PlaceLibrary final : public UsbLibrary {
 public:
  explicit PlaceLibrary(std::string place);
  ~PlaceLibrary() override;
  PlaceLibrary(const PlaceLibrary&) = delete;
  PlaceLibrary& operator=(const PlaceLibrary&) = delete;

  std::uint32_t MPUSBGetDLLVersion() override { return library.MPUSBGetDLLVersion(); }
  std::uint32_t MPUSBGetDeviceCount(const char* deviceId) override;
  PipeHandle MPUSBOpen(std::uint32_t instance, const char* deviceId, const char* endpoint,
                       std::uint32_t direction, std::uint32_t reserved) override;
  std::uint32_t MPUSBRead(PipeHandle pipe, void* data, std::uint32_t length,
                          std::uint32_t* lengthRead, std::uint32_t timeoutMs) override {
    return library.MPUSBRead(pipe, data, length, lengthRead, timeoutMs);
  }
  std::uint32_t MPUSBWrite(PipeHandle pipe, const void* data, std::uint32_t length,
                           std::uint32_t* lengthSent, std::uint32_t timeoutMs) override {
    return library.MPUSBWrite(pipe, data, length, lengthSent, timeoutMs);
  }
  bool MPUSBClose(PipeHandle pipe) override { return library.MPUSBClose(pipe); }
  std::uint32_t GetLastError() const override { return library.GetLastError(); }
  void EndOperation() override { library.EndOperation(); }

  LibusbLibrary library;

  // The instance of the device at a place, as the library would open it, if it is there.
  std::optional<std::uint32_t> Finds(const std::string& place);

 private:
  // The instance under which the library finds the device at the place now, if it is there.
  std::optional<std::uint32_t> InstanceAtPlace();

  std::string place_;
  libusb_context* lookup_ = nullptr;
  std::optional<std::uint32_t> instance_;  // the last one opened
};

// The place ("1-2") and device number of every 04d8:ff0b that libusb lists, as a context of
// its own sees the bus.
struct ListedDevice {
  std::string place;
  int address = 0;
};
std::vector<ListedDevice> ListedDevices();

}  // namespace vantro
