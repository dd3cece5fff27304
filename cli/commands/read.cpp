// read: the application area (or a range of flash) into a HEX file, which appears whole or
// not at all; under watch, at a name of its own that no other file had.
#include <string>
#include <vector>

#include "cli/commands/commands.h"
#include "station/board_commands.h"

namespace vantro::cli {

CLI::App* DefineRead(CLI::App& program, CommandLine& line) {
  CLI::App* read = AddCommand(program, "read",
                              "read the application area (or a range) into a HEX or binary file");
  AddOption(*read, "OUT", line.file,
            "the Intel HEX file to write, or a raw binary when its name ends in .bin; - "
            "for standard output (HEX, or with --format bin the bytes), and everything "
            "else the program writes then goes to standard error")
      .Required();
  AddFormatOption(*read, line);
  line.rangeOption = AddOption(*read, "--range", line.range,
                               "FIRST-LAST: a range of flash instead, two addresses "
                               "written 0x..., inclusive (e.g. 0x0800-0x0FFF)")
                         .TypeName("FIRST-LAST")
                         .Check(Refusal([](std::string& text) { return RangeError(text); }));
  AddTargetOption(*read, line);
  AddReadSizeOption(*read, line);
  return read;
}

// The station's read (station/board_commands.h).
Failure RunRead(DeviceRun& run) {
  return ReadBoard(run);
}

}  // namespace vantro::cli
