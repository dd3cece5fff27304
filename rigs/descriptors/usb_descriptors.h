// The standard USB descriptors of the emulated device 04d8:ff0b, as bytes on the wire: a
// full-speed USB 2.0 device with 8-byte control packets, one configuration with one
// vendor-class interface and the two 64-byte endpoints 0x01 OUT and 0x81 IN, bulk or interrupt
// (polled every frame). Any bus that presents the device to a host takes them from here, so
// that every host sees the same device.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "emulator/device_timing.h"

namespace vantro::usb {

constexpr std::uint16_t kVendorId = 0x04D8;
constexpr std::uint16_t kProductId = 0xFF0B;
constexpr std::uint8_t kOutEndpoint = 0x01;
constexpr std::uint8_t kInEndpoint = 0x81;
constexpr std::uint16_t kEndpointPacketSize = 64;
constexpr std::uint8_t kControlPacketSize = 8;
constexpr std::uint8_t kConfigurationValue = 1;
constexpr std::uint16_t kLanguageEnglishUs = 0x0409;

// Descriptor types (USB 2.0, table 9-5).
constexpr std::uint8_t kDeviceDescriptorType = 1;
constexpr std::uint8_t kConfigurationDescriptorType = 2;
constexpr std::uint8_t kStringDescriptorType = 3;
constexpr std::uint8_t kDeviceQualifierDescriptorType = 6;

// The 18-byte device descriptor.
std::vector<std::uint8_t> DeviceDescriptor();
// The configuration descriptor with its interface and endpoint descriptors (32 bytes).
std::vector<std::uint8_t> ConfigurationDescriptor(EndpointKind kind);
// String descriptor `index`: 0 is the list of languages (US English only), 1 the manufacturer,
// 2 the product; nothing for any other (the device answers with a stall).
std::optional<std::vector<std::uint8_t>> StringDescriptor(std::uint8_t index);

}  // namespace vantro::usb
