// The devices that vantro-usbip-device serves, as its command line names them: a comma list
// (or several arguments) of CHIP[:OPTION...], CHIP being 4550 (PIC18F2550/4550) or 4455
// (PIC18F2455/4455), each option one of
//   app         the device runs application firmware (else its bootloader)
//   vN          bootloader version N (default: 5 for a 4455, 4 for a 4550, as vantro-cli's
//               emulated devices)
//   KIND@N      a scripted fault on exchange N (from 0, every packet the device receives
//               counts): leave (the device leaves the bus on that packet, before acting on
//               it: "leave@N" is a departure after N exchanges), no-reply, short-reply (the
//               first 4 bytes only), stall-write, stall-read, timeout-write, timeout-read,
//               ignore (the packet is dropped)
//   return=MS   after leaving, the device comes back when MS milliseconds have passed on its
//               clock
// For example "4550,4455:app,4550:leave@20:return=500".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/emulated_device.h"

namespace vantro {

struct UsbipDeviceChoice {
  Chip chip = Chip::Pic18F4550;
  DeviceMode mode = DeviceMode::Bootloader;
  std::uint8_t bootloaderVersion = 4;
  std::vector<Fault> faults;
  std::optional<DeviceDuration> returnAfter;

  // A device as the choice says, faults added.
  EmulatedDevice Make() const;
};

// Parses the list; on a mistake nothing, and `error` says which part is wrong.
std::optional<std::vector<UsbipDeviceChoice>> ParseUsbipDeviceList(
    const std::vector<std::string>& arguments, std::string* error);

}  // namespace vantro
