#include "rigs/descriptors/usb_descriptors.h"

#include <string_view>

namespace vantro::usb {
namespace {

constexpr std::string_view kManufacturer = "Microchip Technology Inc.";
constexpr std::string_view kProduct = "PIC18 USB bootloader (emulated)";

std::uint8_t Low(std::uint16_t value) {
  return static_cast<std::uint8_t>(value & 0xFF);
}
std::uint8_t High(std::uint16_t value) {
  return static_cast<std::uint8_t>(value >> 8);
}

// A string descriptor holds UTF-16LE; the texts here are ASCII.
std::vector<std::uint8_t> TextDescriptor(std::string_view text) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(2 + 2 * text.size()),
                                  kStringDescriptorType};
  for (const char c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(0x00);
  }
  return bytes;
}

}  // namespace

// The tables keep one descriptor field group a line.
// clang-format off
std::vector<std::uint8_t> DeviceDescriptor() {
  return {18, kDeviceDescriptorType,
          0x00, 0x02,        // bcdUSB 2.00
          0x00, 0x00, 0x00,  // class, subclass, protocol: given by the interface
          kControlPacketSize,
          Low(kVendorId), High(kVendorId), Low(kProductId), High(kProductId),
          0x00, 0x01,        // bcdDevice 1.00
          1, 2, 0,           // manufacturer and product strings, no serial number
          1};                // one configuration
}

std::vector<std::uint8_t> ConfigurationDescriptor(EndpointKind kind) {
  const std::uint8_t type = kind == EndpointKind::Bulk ? 0x02 : 0x03;
  const std::uint8_t interval = kind == EndpointKind::Bulk ? 0 : 1;
  return {// Configuration 1: 32 bytes with what follows, one interface, bus powered, 100 mA.
          9, kConfigurationDescriptorType, 32, 0, 1, kConfigurationValue, 0, 0x80, 50,
          // Interface 0, alternate setting 0: two endpoints, vendor class, no string.
          9, 4, 0, 0, 2, 0xFF, 0x00, 0x00, 0,
          // Endpoint 1 OUT and endpoint 1 IN, 64-byte packets.
          7, 5, kOutEndpoint, type, Low(kEndpointPacketSize), High(kEndpointPacketSize), interval,
          7, 5, kInEndpoint, type, Low(kEndpointPacketSize), High(kEndpointPacketSize), interval};
}
// clang-format on

std::optional<std::vector<std::uint8_t>> StringDescriptor(std::uint8_t index) {
  switch (index) {
    case 0:
      return std::vector<std::uint8_t>{4, kStringDescriptorType, Low(kLanguageEnglishUs),
                                       High(kLanguageEnglishUs)};
    case 1:
      return TextDescriptor(kManufacturer);
    case 2:
      return TextDescriptor(kProduct);
    default:
      return std::nullopt;
  }
}

}  // namespace vantro::usb
