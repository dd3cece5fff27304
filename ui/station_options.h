// vantro-station's command line: [--emulated[=CHIPS]] [--emulated-fault FAULT]... [--start]
// [--count N] [JOB], read without Qt. --emulated runs the window over the emulated bench (three
// PIC18F4550 places by default, or the chips named as vantro-cli's --emulated names them:
// "4550,4455:app"), whose boards come and go as an operator's would; --emulated-fault
// [PLACE=]KIND[@ADDR][:COUNT] makes every board that arrives at PLACE (every place without it) fail
// that way; --count N starts no further board once N have passed (those in progress counted) and
// closes the window when they are done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/chip.h"
#include "emulator/emulated_faults.h"

namespace vantro {

struct BenchPlace {
  Chip chip = Chip::Pic18F4550;
  bool application = false;  // its first board runs application firmware
};

struct StationCommandLine {
  bool help = false;
  bool version = false;
  bool start = false;                // start at once when the job checks clean
  std::optional<std::size_t> count;  // close the window after this many good boards
  std::optional<std::vector<BenchPlace>> emulated;
  std::vector<EmulatedFault> faults;  // --emulated-fault (emulator/emulated_faults.h)
  std::optional<std::string> job;
};

// The command line (without the program's name), or the usage error's text.
std::variant<StationCommandLine, std::string> ParseStationCommandLine(
    const std::vector<std::string>& arguments);

// --help's text.
std::string StationHelp();

}  // namespace vantro
