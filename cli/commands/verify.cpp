// verify: compare the application area with the HEX file, writing nothing.
#include <string>

#include "cli/commands/commands.h"
#include "station/board_commands.h"

namespace vantro::cli {

CLI::App* DefineVerify(CLI::App& program, CommandLine& line) {
  CLI::App* verify = AddCommand(program, "verify",
                                "compare the application area with the HEX file, writing nothing");
  AddOption(*verify, "FILE", line.file, "the Intel HEX file, or a raw binary; - for standard input")
      .Required();
  AddTargetOption(*verify, line);
  AddFormatOption(*verify, line);
  AddAddressOption(*verify, line);
  AddReadSizeOption(*verify, line);
  AddSerialOptions(*verify, line, false);
  return verify;
}

// The station's verification (station/board_commands.h).
Failure RunVerify(DeviceRun& run) {
  return VerifyBoard(run);
}

}  // namespace vantro::cli
