// upload: load the HEX file, erase and write the application area, verify, sign; with
// --reset, the reset and the device found again.
#include <string>

#include "cli/commands/commands.h"
#include "station/board_commands.h"
#include "station/job.h"

namespace vantro::cli {

// Options are bound to the fields of line by reference, so line must outlive the parsing.
// DefineWatch calls this a second time for upload under watch, and both definitions then write to
// the same fields.
CLI::App* DefineUpload(CLI::App& program, CommandLine& line) {
  CLI::App* upload = AddCommand(
      program, "upload", "load the HEX file, erase and write the application area, verify, sign");
  AddOption(*upload, "FILE", line.file, "the Intel HEX file, or a raw binary; - for standard input")
      .Required();
  AddTargetOption(*upload, line);
  AddFormatOption(*upload, line);
  AddAddressOption(*upload, line);
  AddFlag(*upload, "--reset", line.reset, "send ResetDevice after a clean verify");
  // Defined before --only-used and kept in a pointer, because Excludes below needs the option
  // itself. CLI11 applies the exclusion both ways: giving the two flags together is a parse error,
  // in whichever order they stand.
  CLI::Option* writeAll =
      AddFlag(*upload, "--write-all", line.writeAll,
              "send the writes of every block, also of blocks the file leaves blank, as "
              "the window does");
  AddFlag(*upload, "--only-used", line.onlyUsed,
          "erase, write and verify only the 64-byte blocks that the file sets a byte in "
          "(0xFF included); the rest of the application area is left as it is, holding "
          "whatever it held before (old firmware too)")
      .Excludes(writeAll);
  AddReadSizeOption(*upload, line);
  AddSerialOptions(*upload, line, true);
  // Parsing tests only the form of the text, so a mistyped hash is refused before the file is
  // opened. The comparison with the file's contents is not made here.
  AddOption(*upload, "--expect-sha256", line.expectSha256,
            "refuse the file (status 4, before any board is written) unless its "
            "SHA-256 is HEX (64 hex digits)")
      .TypeName("HEX")
      .Check(Refusal([](std::string& text) -> std::optional<std::string> {
        if (IsSha256Text(text))
          return std::nullopt;
        return "takes 64 hex digits (a SHA-256)";
      }));
  return upload;
}

// The station's upload (station/board_commands.h).
Failure RunUpload(DeviceRun& run) {
  return UploadBoard(run);
}

}  // namespace vantro::cli
