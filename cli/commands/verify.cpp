// verify: compare the application area with the HEX file, writing nothing.
#include <string>

#include "cli/commands/commands.h"
#include "cli/exit_status.h"
#include "core/chip.h"
#include "operations/operations.h"

namespace vantro::cli {

CLI::App* DefineVerify(CLI::App& program, CommandLine& line) {
  CLI::App* verify = program.add_subcommand(
      "verify", "compare the application area with the HEX file, writing nothing");
  verify->add_option("FILE", line.file, "the Intel HEX file, or a raw binary")->required();
  AddTargetOption(*verify, line);
  AddFormatOption(*verify, line);
  AddAddressOption(*verify, line);
  AddReadSizeOption(*verify, line);
  return verify;
}

Failure RunVerify(DeviceRun& run) {
  if (auto failure = run.PrepareFile("compared"))
    return *failure;
  run.reporter().AppendLogLine("");
  run.reporter().AppendLogLine("check for correctnes");
  const VerifyReport report =
      VerifyLoadedImage(run.session(), run.AreaEnd(), VerifyOptions{run.request().reads});
  if (report.interrupted)
    return run.Fail(kInterrupted, "interrupted");
  const std::string area = Hex(kApplicationAreaStart) + "-" + Hex(run.AreaEnd());
  if (report.errorCount == 0) {
    run.sink().Result("-- " + area + ": no byte differs");
    return Failure{kDone, "no byte differs"};
  }
  std::string first;
  for (const std::uint32_t address : report.firstDifferences)
    first.append(" ").append(Hex(address));
  const std::string message = std::to_string(report.errorCount) + " bytes differ, first at" + first;
  run.sink().Result("-- " + area + ": " + message);
  // The result line goes with the log; the count of differences is said all the same.
  if (run.sink().modes().quiet)
    run.sink().Error(message);
  return Failure{kFailed, message};
}

}  // namespace vantro::cli
