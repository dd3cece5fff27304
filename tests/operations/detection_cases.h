// Each kind of answer to detection, with what the operation finds and what the window shows:
// shared by the operation's tests and the window's handlers' tests.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/chip.h"
#include "emulator/emulated_device.h"
#include "emulator/emulated_library.h"
#include "operations/session.h"
#include "tests/operations/operations_fixture.h"
#include "transport/command_packets.h"

namespace vantro::testing {

// Table of detection scenarios as data, so that one parameterised test body can run them all. A
// consumer builds an emulated device from a row's mode and version, lets `prepare` add faults or a
// denied open, runs detection, and compares the outcome with the remaining fields. The two fault
// helpers shape the version reply, whose byte 0 is the status, byte 2 the version and byte 3 the
// kind of firmware.
constexpr std::uint8_t kReadVersion = static_cast<std::uint8_t>(Command::ReadVersion);

// The version query is the single byte 0x00 and carries no address, so the fault is matched on the
// command alone.
inline Fault OnVersionReply(FaultKind kind) {
  return Fault::OnCommand(kReadVersion, std::nullopt, kind);
}

// `mask` holds the bits to flip, not the new value: 0x04 turns 0x01 into 0x05. `offset` counts
// from the status byte at 0.
inline Fault ChangedVersionByte(std::size_t offset, std::uint8_t mask) {
  Fault fault = OnVersionReply(FaultKind::ChangedByte);
  fault.offset = offset;
  fault.mask = mask;
  return fault;
}

struct DetectionCase {
  const char* name;
  DeviceMode mode;
  // Doubles as the expected version wherever `bootloaderFound` is true.
  std::uint8_t version;
  // Null when the device needs no preparation. Test it before calling, because an empty
  // std::function throws.
  std::function<void(EmulatedDevice&, EmulatedLibrary&)> prepare;
  // Means attached, not answering: it stays true for a missing reply and for a refused open.
  bool deviceFound;
  bool bootloaderFound;
  bool button3Visible;  // Button3 starts hidden, as the window creates it
  Lines log;
  int target;  // the selection starts at item 0
  // 0 where nothing can be sent (no device, or a refused open), otherwise 1, so a repeated query
  // would fail the case.
  std::size_t packets;
  DeviceAnswer answer;
};

inline void PrintTo(const DetectionCase& c, std::ostream* os) {
  *os << c.name;
}

// Names become test name suffixes, so they must be unique and hold just letters, digits or
// underscores. The failing replies use version 5 on purpose: accepting one by mistake would select
// kTargetPic18F4455 and show up in `target`.
inline const std::vector<DetectionCase> kDetectionCases = {
    DetectionCase{"NoDevice", DeviceMode::Detached, 4, nullptr, false, false, false,
                  Lines{"##  NO device detected!"}, kTargetPic18F4550, 0, DeviceAnswer::NoDevice},
    DetectionCase{"BootloaderVersion4", DeviceMode::Bootloader, 4, nullptr, true, true, false,
                  Lines{"-- Bootloader, V. 4"}, kTargetPic18F4550, 1, DeviceAnswer::Bootloader},
    DetectionCase{"BootloaderVersion5SelectsTheSmallChip", DeviceMode::Bootloader, 5, nullptr, true,
                  true, false, Lines{"-- Bootloader, V. 5"}, kTargetPic18F4455, 1,
                  DeviceAnswer::Bootloader},
    DetectionCase{"BootloaderVersion205", DeviceMode::Bootloader, 205, nullptr, true, true, false,
                  Lines{"-- Bootloader, V. 205"}, kTargetPic18F4550, 1, DeviceAnswer::Bootloader},
    DetectionCase{"ApplicationShowsButton3", DeviceMode::Application, 4, nullptr, true, false, true,
                  Lines{}, kTargetPic18F4550, 1, DeviceAnswer::Application},
    // Application firmware whose version byte reads 5: the byte is not looked at.
    DetectionCase{"ApplicationIgnoresTheVersionByte", DeviceMode::Application, 4,
                  [](EmulatedDevice& d, EmulatedLibrary&) {
                    // On a bootloader, version 5 selects the small chip, so an unchanged target
                    // proves the byte was ignored.
                    d.AddFault(ChangedVersionByte(2, 0x04));  // 0x01 -> 0x05
                  },
                  true, false, true, Lines{}, kTargetPic18F4550, 1, DeviceAnswer::Application},
    DetectionCase{
        "StatusByteNotZero", DeviceMode::Bootloader, 5,
        [](EmulatedDevice& d, EmulatedLibrary&) { d.AddFault(ChangedVersionByte(0, 0x80)); }, true,
        false, false, Lines{}, kTargetPic18F4550, 1, DeviceAnswer::NoAnswer},
    DetectionCase{"UnknownKind", DeviceMode::Bootloader, 5,
                  [](EmulatedDevice& d, EmulatedLibrary&) {
                    // 0x01 ^ 0x02 = 0x03. Status and version remain valid, so the kind byte alone
                    // must cause the rejection.
                    d.AddFault(ChangedVersionByte(3, 0x02));  // kind 3
                  },
                  true, false, false, Lines{}, kTargetPic18F4550, 1, DeviceAnswer::NoAnswer},
    DetectionCase{
        "FirstQueryUnanswered", DeviceMode::Bootloader, 5,
        [](EmulatedDevice& d, EmulatedLibrary&) { d.AddFault(OnVersionReply(FaultKind::NoReply)); },
        true, false, false, Lines{}, kTargetPic18F4550, 1, DeviceAnswer::NoAnswer},
    DetectionCase{"PipesDenied", DeviceMode::Bootloader, 5,
                  [](EmulatedDevice&, EmulatedLibrary& l) { l.SetAccessDenied(true); }, true, false,
                  false, Lines{"## no permission to open the USB device"}, kTargetPic18F4550, 0,
                  DeviceAnswer::Refused}};

}  // namespace vantro::testing
