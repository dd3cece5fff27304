// Faults of the emulated device as a user asks for them on the command line, to try what a
// failing board does (retries, a station's failures) without one:
// [PLACE=]KIND[@ADDR][:COUNT], KIND one of
//   no-reply   the device takes the packet and sends no reply (the host's read times out)
//   short      a read's reply ends after 8 of its data bytes
//   stall      the OUT transfer stalls: the device takes no packet
//   leave      the device leaves the bus on the packet
//   changed    a read's reply has the byte at ADDR (without ADDR its first data byte) changed
//   long-wrong a read of more than 16 bytes returns 0xFF beyond its 16th data byte
// ADDR: the exchanges whose bytes (an erase: its blocks) hold that flash address, else every
// exchange of its kind; COUNT: how many of them, else every one; PLACE: the one device there,
// else every device.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "emulator/emulated_device.h"

namespace vantro {

struct EmulatedFault {
  std::optional<std::string> place;
  Fault fault;
};

// The kinds' names, in the order of the help.
inline constexpr const char* kEmulatedFaultKinds[] = {"no-reply", "short",   "stall",
                                                      "leave",    "changed", "long-wrong"};

// Parses one fault; the reason, for a usage error, when the text is none.
std::variant<EmulatedFault, std::string> ParseEmulatedFault(const std::string& text);

// Gives the device every fault meant for its place.
void AddEmulatedFaults(EmulatedDevice& device, const std::string& place,
                       const std::vector<EmulatedFault>& faults);

}  // namespace vantro
