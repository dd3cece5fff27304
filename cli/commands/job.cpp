// job check: whether a station's job file is complete and its firmware file is the one it
// names (by SHA-256), without touching a device.
#include <string>
#include <variant>

#include "cli/commands/commands.h"
#include "cli/exit_status.h"
#include "cli/json.h"
#include "cli/usage_errors.h"
#include "station/job.h"

namespace vantro::cli {

// Defines job with its check subcommand and carries out that check. RunJobCheck parses the job
// file first and compares the firmware only if that succeeded, so a malformed job gives the usage
// status even when its firmware is missing too. Success is reported both as text and as JSON.
CLI::App* DefineJob(CLI::App& program, CommandLine& line) {
  CLI::App* job = AddCommand(
      program, "job",
      "a station's job file (NAME.vantro-job): job check FILE says whether it is complete "
      "and its firmware is the file it names");
  RequireCommands(*job, 1, 1);
  CLI::App* check = AddCommand(
      *job, "check",
      "exit 0 when the job is complete and its firmware's SHA-256 is the job's, 4 when the "
      "firmware is missing or another file, 2 when the job is malformed (with the key and what "
      "is wrong)");
  AddOption(*check, "FILE", line.jobFile, "the job file").Required();
  return job;
}

int RunJobCheck(OutputSink& sink, const std::string& path, const CLI::App* command) {
  const auto read = ReadJobFile(path);
  // The variant holds either a fault or a job; returning here is what makes the std::get below
  // valid.
  if (const auto* fault = std::get_if<JobFault>(&read))
    return EarlyFailure(sink, "job", kUsage, UsageMessage(path + ": " + fault->Text(), command));
  const StationJob& job = std::get<StationJob>(read);
  const JobFirmware firmware = CheckJobFirmware(job);
  // Every state other than Matches ends with the same status, and firmware.message alone tells the
  // cases apart.
  if (firmware.state != JobFirmware::State::Matches)
    return EarlyFailure(sink, "job", kFileRefused, firmware.message);
  // The text is built once so that the printed line and the JSON object say the same.
  const std::string message = path + ": job \"" + job.name + "\" is complete; " + job.firmware +
                              " is its firmware (SHA-256 " + firmware.sha256 + ")";
  sink.Result(message);
  sink.Json(JsonObject(std::nullopt, "job", kDone, message, 0.0, std::nullopt));
  return kDone;
}

}  // namespace vantro::cli
