// The device side of a run, chosen when the program starts: libusb for real devices, or
// emulated devices in the process (--emulated), which count the time a real chip would take on
// their device clocks. Waits of the operations go through the backend: the emulated devices'
// clocks, or the wall clock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/device_clock.h"
#include "emulator/emulated_device.h"
#include "emulator/emulated_library.h"
#include "transport/usb_library.h"

namespace vantro::cli {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual UsbLibrary& library() = 0;
  // Waits for the device at the place (the hand-over's restart, the polls that follow it).
  virtual void Wait(const std::string& place, std::chrono::milliseconds duration) = 0;
  // The device time of the device at the place, where it is known.
  virtual std::optional<DeviceDuration> DeviceTime(const std::string& /*place*/) {
    return std::nullopt;
  }
};

// Real devices through libusb; waits are wall-clock sleeps.
std::unique_ptr<Backend> MakeLibusbBackend();

// Emulated devices at the places emu-1, emu-2, ...; each waits on its own clock.
class EmulatedBackend : public Backend {
 public:
  explicit EmulatedBackend(std::vector<EmulatedDevice*> devices);
  UsbLibrary& library() override { return library_; }
  void Wait(const std::string& place, std::chrono::milliseconds duration) override;
  std::optional<DeviceDuration> DeviceTime(const std::string& place) override;

 private:
  EmulatedDevice* DeviceAt(const std::string& place);

  std::vector<EmulatedDevice*> devices_;
  EmulatedLibrary library_;
};

// What --emulated asks for: the chip, and whether it runs application firmware.
struct EmulatedChoice {
  Chip chip = Chip::Pic18F4550;
  bool application = false;
};

// Parses the value of --emulated ("", "4550", "4455", each with ":app", or ":app" alone;
// "true" is the flag without a value).
std::optional<EmulatedChoice> ParseEmulatedChoice(const std::string& value);

// One emulated device as --emulated describes it (bootloader version 4 on the large chip, 5 on
// the small one, as the window's version rule expects), owned by the backend.
std::unique_ptr<Backend> MakeEmulatedBackend(const EmulatedChoice& choice);

}  // namespace vantro::cli
