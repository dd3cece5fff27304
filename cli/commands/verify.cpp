// verify: compare the application area with the HEX file, writing nothing.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/exit_status.h"
#include "core/chip.h"
#include "operations/flash_area.h"
#include "operations/operations.h"
#include "station/serial_numbers.h"

namespace vantro::cli {

CLI::App* DefineVerify(CLI::App& program, CommandLine& line) {
  CLI::App* verify = program.add_subcommand(
      "verify", "compare the application area with the HEX file, writing nothing");
  verify->add_option("FILE", line.file, "the Intel HEX file, or a raw binary")->required();
  AddTargetOption(*verify, line);
  AddFormatOption(*verify, line);
  AddAddressOption(*verify, line);
  AddReadSizeOption(*verify, line);
  AddSerialOptions(*verify, line, false);
  return verify;
}

Failure RunVerify(DeviceRun& run) {
  if (auto failure = run.PrepareFile("compared"))
    return *failure;
  if (const auto& serial = run.request().serial) {
    // An address beyond the target's area is refused as upload refuses it (the file's own
    // bytes there are what the comparison leaves out, so they are no reason to refuse).
    if (const auto refusal = RefuseSerialPlace(run.session().PicImage, serial->address,
                                               run.AreaEnd(), /*overwrite=*/true))
      return run.Fail(kFileRefused, *refusal);
    // The board's own number is no difference: its 4 bytes go into the image as the chip holds
    // them.
    std::vector<std::uint8_t> bytes;
    const AreaResult read =
        ReadFlashRange(run.session(), serial->address, serial->address + kSerialBytes - 1, bytes);
    if (read.interrupted)
      return run.Stopped("");
    if (!read.complete || bytes.size() != kSerialBytes)
      return run.Fail(kFailed, "no complete reply to the read of the serial number at " +
                                   HexAddress(serial->address));
    // Erased flash is no number: a board that was never given one fails.
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0xFF; }))
      return run.Fail(kFailed, "no serial number at " + HexAddress(serial->address) +
                                   ": the 4 bytes are erased");
    const std::uint32_t number =
        SerialFromBytes(std::span<const std::uint8_t, kSerialBytes>(bytes.data(), kSerialBytes));
    StampSerial(run.session().PicImage, serial->address, number);
    run.SetSerial(number);
    run.sink().Result("-- serial number " + SerialText(number) + " at " +
                      HexAddress(serial->address));
  }
  run.reporter().AppendLogLine("");
  run.reporter().AppendLogLine("check for correctnes");
  const VerifyReport report =
      VerifyLoadedImage(run.session(), run.AreaEnd(), VerifyOptions{run.request().reads});
  if (report.interrupted)
    return run.Stopped("");
  const std::string area = HexAddress(kApplicationAreaStart) + "-" + HexAddress(run.AreaEnd());
  if (report.errorCount == 0) {
    run.sink().Result("-- " + area + ": no byte differs");
    return Failure{kDone, "no byte differs"};
  }
  std::string first;
  for (const std::uint32_t address : report.firstDifferences)
    first.append(" ").append(HexAddress(address));
  const std::string message = std::to_string(report.errorCount) + " bytes differ, first at" + first;
  run.sink().Result("-- " + area + ": " + message);
  // The result line goes with the log; the count of differences is said all the same.
  if (run.sink().modes().quiet)
    run.sink().Error(message);
  return Failure{kFailed, message};
}

}  // namespace vantro::cli
