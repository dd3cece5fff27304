// vantro-cli: the terminal front end. Parses the command line, picks the backend, chooses the
// device by its place and runs the command on it; the exit status says how it went.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/backend.h"
#include "cli/cli_environment.h"

namespace vantro::cli {

// The backend by the options: libusb, or the emulated device.
std::unique_ptr<Backend> OpenDefaultBackend(const std::optional<EmulatedChoice>& emulated);

int RunCli(int argc, const char* const* argv, CliEnvironment& environment);

}  // namespace vantro::cli
