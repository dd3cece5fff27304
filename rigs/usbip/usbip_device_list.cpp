/*
 * Turns device arguments into UsbipDeviceChoice values, and a choice into an emulated device. Each
 * argument is cut at commas and each part at colons; the first field picks the chip, and
 * ParseOption applies the others to that part's choice. Parts share nothing, so each starts from
 * the struct's defaults. One bad field ends the whole parse without a list.
 */
#include "rigs/usbip/usbip_device_list.h"

#include <charconv>
#include <utility>

namespace vantro {
namespace {

constexpr std::size_t kShortReplyLength = 4;

const std::pair<std::string_view, FaultKind> kFaultNames[] = {
    {"leave", FaultKind::Detach},
    {"no-reply", FaultKind::NoReply},
    {"short-reply", FaultKind::ShortReply},
    {"stall-write", FaultKind::StallWrite},
    {"stall-read", FaultKind::StallRead},
    {"timeout-write", FaultKind::TimeOutWrite},
    {"timeout-read", FaultKind::TimeOutRead},
    {"ignore", FaultKind::IgnorePacket},
};

template <typename Number>
std::optional<Number> ParseNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so the end check is what rejects
  // "20x". A value too large for Number comes back as an error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// Keeps empty pieces: "a,,b" gives three parts and an empty text gives one empty part, so a caller
// may read element 0 unchecked. The parts are views into the caller's text, which must outlive
// them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos)
      return parts;
    text.remove_prefix(at + 1);
  }
}

// Options apply from left to right: a later vN or return= replaces an earlier one, while faults
// add up.
bool ParseOption(std::string_view option, UsbipDeviceChoice& choice) {
  if (option == "app") {
    choice.mode = DeviceMode::Application;
    return true;
  }
  if (option.size() > 1 && option[0] == 'v') {
    const auto version = ParseNumber<unsigned>(option.substr(1));
    if (!version || *version > 0xFF)
      return false;
    choice.bootloaderVersion = static_cast<std::uint8_t>(*version);
    return true;
  }
  if (option.starts_with("return=")) {
    const auto ms = ParseNumber<unsigned>(option.substr(7));
    if (!ms)
      return false;
    choice.returnAfter = std::chrono::milliseconds(*ms);
    return true;
  }
  const std::size_t at = option.find('@');
  if (at == std::string_view::npos)
    return false;
  // "leave@20" splits into the name "leave" and exchange 20; the name is looked up only once the
  // number has parsed.
  const auto exchange = ParseNumber<std::size_t>(option.substr(at + 1));
  if (!exchange)
    return false;
  for (const auto& [name, kind] : kFaultNames) {
    if (option.substr(0, at) == name) {
      Fault fault = Fault::AtExchange(*exchange, kind);
      fault.length = kShortReplyLength;
      choice.faults.push_back(fault);
      return true;
    }
  }
  return false;
}

}  // namespace

// returnAfter does not go into the device; whoever serves it has to read it from the choice.
EmulatedDevice UsbipDeviceChoice::Make() const {
  EmulatedDevice device(chip, bootloaderVersion, mode);
  for (const Fault& fault : faults)
    device.AddFault(fault);
  return device;
}

std::optional<std::vector<UsbipDeviceChoice>> ParseUsbipDeviceList(
    const std::vector<std::string>& arguments, std::string* error) {
  std::vector<UsbipDeviceChoice> choices;
  for (const std::string& argument : arguments) {
    for (const std::string_view part : Split(argument, ',')) {
      const std::vector<std::string_view> fields = Split(part, ':');
      UsbipDeviceChoice choice;
      bool valid = true;
      if (fields[0] == "4455") {
        choice.chip = Chip::Pic18F4455;
        // Set before the options are read, so that "4455:v3" ends with version 3 and not 5.
        choice.bootloaderVersion = 5;
      } else if (fields[0] != "4550") {
        valid = false;
      }
      for (std::size_t i = 1; valid && i < fields.size(); ++i)
        valid = ParseOption(fields[i], choice);
      if (!valid) {
        if (error != nullptr)
          *error = "not a device: \"" + std::string(part) + "\"";
        return std::nullopt;
      }
      choices.push_back(std::move(choice));
    }
  }
  return choices;
}

}  // namespace vantro
