// read: the application area (or a range of flash) into a HEX file, which appears whole or
// not at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/exit_status.h"
#include "cli/whole_file.h"
#include "core/chip.h"
#include "operations/flash_area.h"
#include "operations/operations.h"

namespace vantro::cli {

CLI::App* DefineRead(CLI::App& program, CommandLine& line) {
  CLI::App* read = program.add_subcommand(
      "read", "read the application area (or a range) into a HEX or binary file");
  read->add_option("OUT", line.file,
                   "the Intel HEX file to write, or a raw binary when its name ends in .bin")
      ->required();
  AddFormatOption(*read, line);
  line.rangeOption = read->add_option("--range", line.range,
                                      "FIRST-LAST: a range of flash instead, two hexadecimal "
                                      "addresses, inclusive (e.g. 0x0800-0x0FFF)")
                         ->type_name("FIRST-LAST")
                         ->check(
                             [](const std::string& text) {
                               return ParseRange(text)
                                          ? std::string()
                                          : std::string(
                                                "not a range of flash FIRST-LAST within "
                                                "0x0000-") +
                                                HexAddress(kLargestFlashEnd);
                             },
                             "FIRST-LAST");
  AddTargetOption(*read, line);
  AddReadSizeOption(*read, line);
  return read;
}

Failure RunRead(DeviceRun& run) {
  // The file is made before the first packet: an output that cannot be written is known
  // before the device spends seconds on the read.
  WholeFile output;
  std::string error;
  if (!output.Create(run.request().file, error))
    return run.Fail(kFailed, "cannot write " + run.request().file + ": " + error);
  if (auto failure = run.Detect(true))
    return *failure;
  if (auto failure = run.ChooseTarget())
    return *failure;
  const FlashRange range =
      run.request().range.value_or(FlashRange{kApplicationAreaStart, run.AreaEnd()});
  if (range.last > run.AreaEnd())
    return run.Fail(kUsage, "the range ends beyond the flash of the target (" +
                                HexAddress(run.AreaEnd()) + ")");
  std::vector<std::uint8_t> bytes;
  const AreaResult result =
      ReadFlashRange(run.session(), range.first, range.last, bytes, run.request().reads);
  if (result.interrupted)
    return run.Stopped("no file written");
  if (!result.complete) {
    return run.Fail(kFailed, "no complete reply to the read at " +
                                 HexAddress(*result.failedAddress) + "; no file written");
  }
  // A binary is the bytes themselves; a HEX file their records.
  const std::string text = run.request().binary ? std::string(bytes.begin(), bytes.end())
                                                : FlashBytesAsHex(range.first, bytes);
  if (!output.Commit(text, error))
    return run.Fail(kFailed, "cannot write " + run.request().file + ": " + error);
  run.sink().Result("-- read " + HexAddress(range.first) + "-" + HexAddress(range.last) + " (" +
                    std::to_string(bytes.size()) + " bytes) into " + run.request().file);
  return Failure{kDone, "read " + std::to_string(bytes.size()) + " bytes"};
}

}  // namespace vantro::cli
