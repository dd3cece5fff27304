// The one route from the command line's --device to a device: the place it names (or the only
// device attached), and the library of that place, which sees that device alone (as instance
// 0), so that nothing after the choice lists the bus to find it again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/backend.h"
#include "station/board_run.h"
#include "transport/usb_library.h"

namespace vantro::cli {

struct ChosenDevice {
  std::string place;
  std::unique_ptr<UsbLibrary> library;  // the backend's library of the place (CommandLibraryAt)
};

// The device at the place that --device names (none given: the only device attached), or why
// there is none to work on: no device at that place or none at all (status 3), several
// attached and no --device (status 2).
// "1-1, 1-2": places as a message names them.
std::string JoinPlaces(const std::vector<std::string>& places);

std::variant<ChosenDevice, Failure> ChooseDevice(Backend& backend,
                                                 const std::optional<std::string>& device);

}  // namespace vantro::cli
