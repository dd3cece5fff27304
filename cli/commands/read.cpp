// read: the application area (or a range of flash) into a HEX file, which appears whole or
// not at all; under watch, at a name of its own that no other file had.
#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/exit_status.h"
#include "core/chip.h"
#include "core/durable_file.h"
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

std::string NumberedFile(const std::string& file, const std::string& place, std::size_t n) {
  std::filesystem::path path(file);
  const std::string extension = path.extension().string();
  path.replace_filename(path.stem().string() + "-" + place + "-" + std::to_string(n) + extension);
  return path.string();
}

Failure RunRead(DeviceRun& run) {
  const CommandRequest& request = run.request();
  const auto nameAt = [&](std::size_t index) {
    return NumberedFile(request.file, run.place(), *request.numberedFrom + index);
  };
  // The file is begun before the first packet: an output that cannot be written is known
  // before the device spends seconds on the read.
  durable::PendingFile output;
  const std::string begun = request.numberedFrom ? nameAt(0) : request.file;
  if (auto error = output.Begin(begun))
    return run.Fail(kFailed, "cannot write " + begun + ": " + *error);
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
  std::string written = request.file;
  // A station's file never goes over another's: the next N where the name is taken.
  const auto error =
      request.numberedFrom ? output.CreateNew(text, nameAt, written) : output.Replace(text);
  if (error)
    return run.Fail(kFailed, "cannot write " + begun + ": " + *error);
  run.SetWrittenFile(written);
  run.sink().Result("-- read " + HexAddress(range.first) + "-" + HexAddress(range.last) + " (" +
                    std::to_string(bytes.size()) + " bytes) into " + written);
  return Failure{kDone, "read " + std::to_string(bytes.size()) + " bytes"};
}

}  // namespace vantro::cli
