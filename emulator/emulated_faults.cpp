/*
 * Turns one command-line fault text into a Fault that the device model can match against its
 * exchanges. ParseEmulatedFault cuts the text into place, count, address and kind, takes a preset
 * for the kind from FaultOfKind, then adds the address and count to it. Each failure returns a
 * message that quotes the rejected part. AddEmulatedFaults later hands the parsed faults to one
 * device, filtered by place.
 */
#include "emulator/emulated_faults.h"

#include <cstdlib>

#include "core/chip.h"
#include "core/hex_digits.h"

namespace vantro {
namespace {

constexpr std::uint8_t kReadFlashCommand = 0x01;
constexpr std::size_t kReplyHeader = 5;
constexpr std::size_t kMostCount = 1000000;

std::optional<Fault> FaultOfKind(const std::string& kind) {
  Fault fault;
  // Fault defaults to a single hit; clearing this lets a fault without COUNT keep matching.
  fault.once = false;
  if (kind == "no-reply") {
    fault.kind = FaultKind::NoReply;
  } else if (kind == "short") {
    fault.kind = FaultKind::ShortReply;
    fault.command = kReadFlashCommand;
    // The length counts the whole reply: 5 header bytes and 8 data bytes, so 13 are delivered.
    fault.length = kReplyHeader + 8;
  } else if (kind == "stall") {
    fault.kind = FaultKind::StallWrite;
  } else if (kind == "leave") {
    fault.kind = FaultKind::Detach;
  } else if (kind == "changed") {
    fault.kind = FaultKind::ChangedByte;
    fault.command = kReadFlashCommand;
    fault.offset = kReplyHeader;
  } else if (kind == "long-wrong") {
    fault.kind = FaultKind::ErasedBeyond16;
  } else {
    return std::nullopt;
  }
  return fault;
}

// Decimal digits, or hexadecimal ones after 0x; nothing for anything else.
std::optional<unsigned long> ParseNumber(const std::string& text, bool hexadecimalOnly) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hexadecimalOnly && !hex)
    return std::nullopt;
  const std::string digits = hex ? text.substr(2) : text;
  const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
  // The digit check also rejects the signs and spaces that strtoul would accept. Eight digits give
  // at most 0xFFFFFFFF, so the conversion cannot overflow a 32-bit unsigned long.
  if (digits.empty() || digits.size() > 8 || digits.find_first_not_of(allowed) != std::string::npos)
    return std::nullopt;
  return std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
}

std::string KindList() {
  std::string list;
  for (const char* kind : kEmulatedFaultKinds)
    list += (list.empty() ? "" : ", ") + std::string(kind);
  return list;
}

}  // namespace

std::variant<EmulatedFault, std::string> ParseEmulatedFault(const std::string& text) {
  const std::string intro = "--emulated-fault " + text + ": ";
  EmulatedFault parsed;
  std::string rest = text;
  if (const auto equals = rest.find('='); equals != std::string::npos) {
    parsed.place = rest.substr(0, equals);
    rest = rest.substr(equals + 1);
    if (parsed.place->empty())
      return intro + "the place before = is empty (e.g. emu-1=no-reply)";
  }
  std::optional<std::string> count;
  // The count is cut off before the address, because it follows it: emu-1=changed@0x0800:3 gives
  // count 3, then address 0x0800, and leaves the kind changed. Cut at @ first, the address would
  // be 0x0800:3, which ParseNumber refuses.
  if (const auto colon = rest.find(':'); colon != std::string::npos) {
    count = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
  }
  std::optional<std::string> address;
  if (const auto at = rest.find('@'); at != std::string::npos) {
    address = rest.substr(at + 1);
    rest = rest.substr(0, at);
  }
  const std::optional<Fault> fault = FaultOfKind(rest);
  if (!fault)
    return intro + "the kind is one of " + KindList() + ", not \"" + rest + "\"";
  parsed.fault = *fault;
  if (address) {
    const auto value = ParseNumber(*address, true);
    if (!value || *value > kLargestFlashEnd) {
      return intro + "ADDR is a flash address written 0x0000 to " + HexAddress(kLargestFlashEnd) +
             ", not \"" + *address + "\"";
    }
    parsed.fault.covering = static_cast<std::uint32_t>(*value);
  }
  // A trailing colon gives an empty count, not an absent one, so it is rejected here.
  if (count) {
    const auto value = ParseNumber(*count, false);
    if (!value || *value < 1 || *value > kMostCount)
      return intro + "COUNT takes 1 to 1000000, not \"" + *count + "\"";
    parsed.fault.times = *value;
  }
  return parsed;
}

void AddEmulatedFaults(EmulatedDevice& device, const std::string& place,
                       const std::vector<EmulatedFault>& faults) {
  for (const EmulatedFault& each : faults) {
    if (!each.place || *each.place == place)
      device.AddFault(each.fault);
  }
}

}  // namespace vantro
