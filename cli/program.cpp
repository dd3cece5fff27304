// What every step of the program may use: the version, the status of a stopped command and the
// usage error found after parsing.
#include "cli/program.h"

#include "cli/exit_status.h"
#include "cli/json.h"
#include "cli/usage_errors.h"
#include "core/version.h"

namespace vantro::cli {

std::string VersionText() {
  return "vantro-cli " + std::string(kVersion);
}

int Program::StopStatus() const {
  const int number = environment_.signal != nullptr ? environment_.signal->load() : 0;
  if (number != 0 && !outputFailure_.stoppedTheCommand())
    return 128 + number;
  if (outputFailure_.failed())
    return outputFailure_.closed() ? kOutputClosed : kFailed;
  return kInterrupted;
}

int Program::Usage(OutputSink& sink, const RunPlan& plan, const std::string& name,
                   const std::string& what) const {
  return EarlyFailure(sink, name, kUsage, UsageMessage(what, plan.command));
}

}  // namespace vantro::cli
