// Building the request: the command that was parsed, its options checked by its kind, and
// upload's and verify's file read once, before any device is looked at.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/commands/commands.h"
#include "cli/exit_status.h"
#include "cli/json.h"
#include "cli/program.h"
#include "cli/standard_streams.h"
#include "core/platform.h"
#include "station/board_log.h"
#include "station/job.h"

namespace vantro::cli {
namespace {

// The HEX file must be a regular file that this user may read; the reader says the rest.
std::optional<std::string> RefuseInputFile(const std::string& path) {
  struct stat status {};
  // stat follows symbolic links, so a link to a regular file is accepted and a dangling one is
  // reported as missing.
  if (stat(path.c_str(), &status) != 0)
    return path + ": " + std::strerror(errno);
  if (S_ISDIR(status.st_mode))
    return path + " is a directory, not a HEX file";
  // Checked before the open below, since opening a FIFO for reading would wait until somebody
  // writes to it.
  if (!S_ISREG(status.st_mode))
    return path + " is not a regular file";
  // Opened just to learn whether reading is permitted; the descriptor is closed unused, and
  // ReadInputFile later reads the file by its path.
  const int fd = platform::OpenFile(path, O_RDONLY | platform::kOpenNotInherited);
  if (fd < 0)
    return "cannot read " + path + ": " + std::strerror(errno);
  close(fd);
  return std::nullopt;
}

}  // namespace

// Returns the finished plan, or the exit status of a refusal that has already been reported to
// sink. The order matters: a job rewrites options_ before the request is made from them, and the
// firmware is loaded last, so that a usage error shows up without reading the file.
std::variant<RunPlan, int> Program::BuildRequest(OutputSink& sink,
                                                 const std::optional<std::string>& progressError) {
  bool watchCommandGiven = false;
  RunPlan plan = ParsedCommand(watchCommandGiven);
  const CommandKind kind = plan.request.kind;
  if (progressError)
    return Usage(sink, plan, plan.name, *progressError);
  if (const std::optional<int> refused = TakeEmulated(plan, sink))
    return *refused;
  std::optional<StationJob> job;
  context_.host = HostName();
  if (plan.form == RunPlan::Form::Watch) {
    if (const std::optional<int> refused = TakeJob(sink, plan, watchCommandGiven, job))
      return *refused;
    // These come after TakeJob because ApplyJob sets station and lot too: a value given on the
    // command line replaces the job's, an empty one leaves it.
    if (!options_.operatorName.empty())
      context_.operatorName = options_.operatorName;
    if (!options_.label.empty())
      context_.label = options_.label;
    if (!options_.station.empty())
      context_.station = options_.station;
    if (!options_.lot.empty())
      context_.lot = options_.lot;
    if (ParseSerialDevice(options_.device)) {
      return Usage(sink, plan, plan.name,
                   "watch --device takes a place: a station's boards get their numbers from it");
    }
    if (options_.all) {
      return Usage(sink, plan, plan.name,
                   "watch takes no --all: it works on every board that appears (--device "
                   "PLACE keeps it to one place)");
    }
    if (!options_.emulatedState.empty()) {
      return Usage(sink, plan, plan.name,
                   "the emulated bench brings fresh boards; --emulated-state is for single "
                   "commands");
    }
  }
  // Replaces the whole request that ParsedCommand began, so whatever is set on it directly, such
  // as standardOutput, serial and firmware, has to come afterwards.
  plan.request = RequestOf(kind, options_);
  CommandRequest& request = plan.request;
  if (kind == CommandKind::Read && IsStandardStream(options_.file)) {
    if (plan.form == RunPlan::Form::Watch || options_.all) {
      return Usage(sink, plan, plan.name,
                   std::string(plan.form == RunPlan::Form::Watch ? "watch" : "--all") +
                       " reads every board into a file of its own; - (standard output) takes "
                       "the read of one device");
    }
    request.standardOutput = environment_.out;
  }
  if (AddressGiven(options_) && !request.binary) {
    return Usage(sink, plan, plan.name,
                 "--address places a raw binary; " + options_.file +
                     " is read as Intel HEX, whose records carry their addresses (a binary: "
                     "--format bin)");
  }
  // Under --job both values are the job's by now, so this rule and the parsing below cover a job's
  // serial plan as well.
  if (!options_.serialFile.empty() && options_.serial.empty())
    return Usage(sink, plan, plan.inner, "--serial-file needs --serial ADDR[:START[:STEP]]");
  if (!options_.serial.empty()) {
    auto serial = ParseSerialPlan(options_.serial);
    if (auto* error = std::get_if<std::string>(&serial))
      return Usage(sink, plan, plan.inner, *error);
    request.serial = std::get<SerialPlan>(serial);
  }

  if (const std::optional<int> refused = LoadFirmware(plan, sink, job))
    return *refused;
  return plan;
}

// Maps the parsed subcommand to a form, a kind and two names. For an upload under watch, name is
// "watch" and inner is the upload's own name; outside watch the two are equal. Detect remains the
// kind for list, and for a watch without a command, which TakeJob then refuses.
RunPlan Program::ParsedCommand(bool& watchCommandGiven) const {
  RunPlan plan;
  CommandKind kind = CommandKind::Detect;
  if (Parsed(list_)) {
    plan.form = RunPlan::Form::List;
    plan.command = list_;
  } else if (Parsed(watch_)) {
    plan.form = RunPlan::Form::Watch;
    plan.command = watch_;
    for (const auto& [subcommand, subcommandKind] : options_.watchCommands) {
      if (Parsed(subcommand)) {
        kind = subcommandKind;
        watchCommandGiven = true;
      }
    }
    if (Given(options_.jobOption))
      kind = CommandKind::Upload;  // a job is an upload station
  } else {
    for (const auto& [subcommand, subcommandKind] : commands_) {
      if (Parsed(subcommand)) {
        kind = subcommandKind;
        plan.command = subcommand;
      }
    }
  }
  const bool onDevices = plan.form != RunPlan::Form::List;
  plan.inner = onDevices ? CommandName(kind) : "list";
  plan.name = plan.form == RunPlan::Form::Watch ? "watch" : plan.inner;
  plan.request.kind = kind;
  return plan;
}

// Leaves plan.emulated empty without --emulated, and OpenDefaultBackend then takes the libusb
// backend. The faults, state directory and real time modify a parsed choice, so they are looked at
// only after the parse has succeeded.
std::optional<int> Program::TakeEmulated(RunPlan& plan, OutputSink& sink) const {
  if (Given(emulatedOption_)) {
    plan.emulated = ParseEmulatedChoice(options_.emulated);
    if (!plan.emulated) {
      return Usage(
          sink, plan, plan.name,
          "--emulated takes 4550 or 4455, each with :app, several separated by commas, not \"" +
              options_.emulated + "\"");
    }
    if (const auto error = AddEmulatedFaultTexts(*plan.emulated, options_.emulatedFaults))
      return Usage(sink, plan, plan.name, *error);
    if (!options_.emulatedState.empty())
      plan.emulated->stateDirectory = options_.emulatedState;
    plan.emulated->realTime = options_.realTime;
  }
  return std::nullopt;
}

std::optional<int> Program::LoadFirmware(RunPlan& plan, OutputSink& sink,
                                         const std::optional<StationJob>& job) const {
  const bool onDevices = plan.form != RunPlan::Form::List;
  const CommandKind kind = plan.request.kind;
  CommandRequest& request = plan.request;
  // A file that cannot be read is refused before any device is looked at.
  if (onDevices && (kind == CommandKind::Upload || kind == CommandKind::Verify)) {
    // "-" is no path to examine; ReadInputFile makes its own check there and refuses a terminal.
    if (!IsStandardStream(options_.file)) {
      if (const auto refusal = RefuseInputFile(options_.file))
        return EarlyFailure(sink, plan.inner, kFileRefused, *refusal);
    }
    // Read once: what is loaded is what the log's digest names.
    auto firmware = ReadInputFile(options_.file, environment_.in);
    if (auto* error = std::get_if<std::string>(&firmware))
      return EarlyFailure(sink, plan.inner, kFileRefused, *error);
    request.firmware = std::make_shared<FirmwareFile>(std::move(std::get<FirmwareFile>(firmware)));
    // The file named by its digest is refused before the first board when it is another one.
    const std::string expected = job ? job->firmwareSha256 : options_.expectSha256;
    // A job's digest takes the place of --expect-sha256, even when the job's is empty. An empty
    // expectation skips the comparison.
    if (!expected.empty() && !SameSha256(request.firmware->sha256(), expected)) {
      return EarlyFailure(sink, plan.inner, kFileRefused,
                          FirmwareMismatch(options_.file, request.firmware->sha256(), expected,
                                           job ? "this job" : "--expect-sha256"));
    }
    request.file = request.firmware->path();
  }
  return std::nullopt;
}

// Writes the job into options_, so that the rest of BuildRequest treats it like a command line.
// Absent optional values become empty strings rather than leaving the old option in place, which
// keeps earlier settings from mixing with the job's.
void Program::ApplyJob(const StationJob& job) {
  options_.file = job.firmware;
  options_.format.clear();
  options_.target = job.target.value_or("");
  options_.onlyUsed = job.onlyUsed;
  options_.writeAll = job.writeAll;
  options_.reset = job.reset;
  options_.activate = job.activate;
  options_.serialOverwrite = job.serialOverwrite;
  options_.retry = job.retry;
  options_.stopAfterFailures = job.stopAfterFailures;
  options_.readSize = job.readSize;
  // Converted to fractional seconds, so a wait of 1500 ms becomes 1.5.
  options_.waitSeconds = std::chrono::duration<double>(job.wait).count();
  options_.serial = job.serial.value_or("");
  options_.serialFile = job.serialFile.value_or("");
  options_.log = job.log;
  context_.jobName = job.name;
  context_.jobSha256 = job.sha256;
  context_.station = job.station;
  context_.lot = job.lot;
}

// Exactly one of a watch command and --job must be given. With a command alone it returns at once
// and job stays empty; with --job alone it fills job, which LoadFirmware later needs for the
// digest.
std::optional<int> Program::TakeJob(OutputSink& sink, const RunPlan& plan, bool commandGiven,
                                    std::optional<StationJob>& job) {
  if (!Given(options_.jobOption)) {
    if (commandGiven)
      return std::nullopt;
    return Usage(sink, plan, plan.name,
                 "watch needs a command: upload, verify or read, or --job FILE");
  }
  if (commandGiven) {
    return Usage(sink, plan, plan.name,
                 "watch --job takes no command: a job is an upload station, with the firmware "
                 "and options that the job file names");
  }
  // ApplyJob would silently overwrite these options, so giving one beside --job is refused instead
  // of ignored.
  for (const CLI::Option* option : options_.jobSetOptions) {
    if (Given(option)) {
      return Usage(sink, plan, plan.name,
                   "watch --job takes no " + NameOf(option) +
                       ": the job sets it (edit the job file to change it)");
    }
  }
  auto read = ReadJobFile(options_.job);
  if (const auto* fault = std::get_if<JobFault>(&read))
    return Usage(sink, plan, plan.name, options_.job + ": " + fault->Text());
  // Kept in the caller's variable before it is applied; options_ changes only once the job file
  // has been read without a fault.
  job = std::get<StationJob>(std::move(read));
  ApplyJob(*job);
  return std::nullopt;
}
}  // namespace vantro::cli
