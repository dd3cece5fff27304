/*
 * Turns an optional device name into one attached place and the library of that place, or into a
 * status and message saying why there is none. The places are listed once per call, so the lookup,
 * the count and the message agree with one another.
 */
#include "cli/device_choice.h"

#include <algorithm>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/exit_status.h"
#include "operations/device_places.h"

namespace vantro::cli {

std::string JoinPlaces(const std::vector<std::string>& places) {
  std::string joined;
  for (const std::string& place : places)
    joined += (joined.empty() ? "" : ", ") + place;
  return joined;
}

std::variant<ChosenDevice, Failure> ChooseDevice(Backend& backend,
                                                 const std::optional<std::string>& device) {
  const std::vector<std::string> places = AttachedPlaces(backend.library());
  std::string place;
  if (device) {
    if (std::find(places.begin(), places.end(), *device) == places.end()) {
      return Failure{kNoDevice, "no device at " + *device +
                                    (places.empty() ? std::string(" (none attached)")
                                                    : " (attached: " + JoinPlaces(places) + ")")};
    }
    place = *device;
  } else if (places.empty()) {
    return Failure{kNoDevice, NoDeviceMessage(false)};
  } else if (places.size() > 1) {
    // Several devices and no name given is refused rather than guessed: with 1-1 and 1-2 attached
    // the message begins "2 devices attached (1-1, 1-2)".
    return Failure{kUsage, std::to_string(places.size()) + " devices attached (" +
                               JoinPlaces(places) + "): choose one with --device PLACE"};
  } else {
    place = places.front();
  }
  return ChosenDevice{place, backend.CommandLibraryAt(place)};
}

}  // namespace vantro::cli
