/*
 * Tracks a device by the place it is attached to and asks what runs on it. A place's index in the
 * library's list serves as the instance number, so FollowDevice looks it up again on every poll
 * before it hands the device to the session.
 */
#include "operations/device_places.h"

#include "operations/operations.h"
#include "transport/command_packets.h"

namespace vantro {
namespace {

// A probe shows nothing.
class SilentLink : public LinkObserver {
 public:
  void LinkFailed(const LinkFailure&) override {}
};

}  // namespace

std::vector<std::string> AttachedPlaces(UsbLibrary& library) {
  return library.DevicePlaces(DeviceIdString.data());
}

// The index holds only for the list just read: when the first of two places disappears, the second
// moves from 1 to 0.
std::optional<std::uint32_t> InstanceAt(UsbLibrary& library, const std::string& place) {
  const std::vector<std::string> places = AttachedPlaces(library);
  for (std::size_t index = 0; index < places.size(); ++index) {
    if (places[index] == place)
      return static_cast<std::uint32_t>(index);
  }
  return std::nullopt;
}

std::string ProbeAnswer::Text() const {
  switch (answer) {
    case DeviceAnswer::Bootloader:
      return "bootloader v" + std::to_string(version);
    case DeviceAnswer::Application:
      return "application firmware";
    default:
      return "no answer";
  }
}

std::string AnswerText(const DetectionResult& detection) {
  ProbeAnswer probe;
  static_cast<VersionReply&>(probe) = detection;
  return probe.Text();
}

ProbeAnswer ProbeDevice(UsbLibrary& library, std::uint32_t instance) {
  SilentLink silent;
  // A separate link keeps the probe from changing the instance or the detection result of the
  // session.
  PipeTransport link(library, silent);
  link.SetInstance(instance);
  link.AllowExchanges(true);
  ProbeAnswer answer;
  static_cast<VersionReply&>(answer) = AskVersion(link);
  return answer;
}

FollowResult FollowDevice(Session& session, const std::string& place, bool bootloaderNeeded,
                          std::chrono::milliseconds wait) {
  FollowResult result;
  // Counts the pauses only, not the time probes take. With a 500 ms interval, a wait of 1200 ms
  // gives tries at 0, 500, 1000 and 1500; a wait of zero still gives one.
  for (std::chrono::milliseconds spent{0};; spent += kFollowPollInterval) {
    if (session.StopRequested()) {
      result.interrupted = true;
      return result;
    }
    if (const std::optional<std::uint32_t> instance = InstanceAt(session.library, place)) {
      const ProbeAnswer answer = ProbeDevice(session.library, *instance);
      // A bootloader always ends the search; application firmware does so only when no bootloader
      // is needed. A refused or silent device is polled again.
      if (answer.bootloader() || (!bootloaderNeeded && answer.answer != DeviceAnswer::NoAnswer &&
                                  answer.answer != DeviceAnswer::Refused)) {
        // Must precede the detection, which asks over the session's link.
        session.link.SetInstance(*instance);
        CheckForUsbKolvat(session);
        result.found = true;
        result.answer = answer.Text();
        return result;
      }
    }
    if (spent >= wait)
      return result;
    session.reporter.Wait(kFollowPollInterval);
  }
}

}  // namespace vantro
