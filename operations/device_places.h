// Devices by their place: which places have a device, the instance a place has now, what
// answers there, and following a device after a reset or a hand-over until it answers again
// at the same place. For a front end that addresses one of several devices (the terminal, the
// station): a session on one of them talks to it through the library of its place, which
// sees that device alone (as instance 0).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "operations/session.h"

namespace vantro {

// The places of the attached devices 04D8:FF0B, in instance order.
std::vector<std::string> AttachedPlaces(UsbLibrary& library);

// The instance that the place has now, if a device sits there.
std::optional<std::uint32_t> InstanceAt(UsbLibrary& library, const std::string& place);

// What answers at one instance, asked with one version exchange and shown nowhere: for list.
struct ProbeAnswer : VersionReply {
  bool bootloader() const { return answer == DeviceAnswer::Bootloader; }
  // "bootloader v4", "application firmware", "no answer".
  std::string Text() const;
};
ProbeAnswer ProbeDevice(UsbLibrary& library, std::uint32_t instance);

// The text of a detection's answer as ProbeAnswer::Text has it.
std::string AnswerText(const DetectionResult& detection);

// Following a device after a reset or a hand-over.
struct FollowResult {
  bool found = false;        // a device answered again (the bootloader, when needed)
  bool interrupted = false;  // stopped on request
  std::string answer;        // what answered, as ProbeAnswer::Text has it
};

inline constexpr std::chrono::milliseconds kFollowPollInterval{100};

// Polls the place every kFollowPollInterval (waiting through the session's reporter, which
// is also asked whether to stop) for up to `wait`, until a device answers there (the
// bootloader, when bootloaderNeeded); then points the session at it and runs detection.
FollowResult FollowDevice(Session& session, const std::string& place, bool bootloaderNeeded,
                          std::chrono::milliseconds wait);

}  // namespace vantro
