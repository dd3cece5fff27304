#include "cli/cli_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cli/command_examples.h"
#include "cli/command_line.h"
#include "cli/commands/commands.h"
#include "cli/completion.h"
#include "cli/device_choice.h"
#include "cli/device_run.h"
#include "cli/exit_status.h"
#include "cli/file_format.h"
#include "cli/help_formatter.h"
#include "cli/json.h"
#include "cli/output_sink.h"
#include "cli/progress_display.h"
#include "cli/standard_streams.h"
#include "cli/usage_errors.h"
#include "core/platform.h"
#include "core/version.h"
#include "operations/device_places.h"
#include "station/board_log.h"
#include "station/board_work.h"
#include "station/job.h"
#include "station/serial_numbers.h"

namespace vantro::cli {
namespace {

std::string JoinPlaces(const std::vector<std::string>& places) {
  std::string joined;
  for (const std::string& place : places)
    joined += (joined.empty() ? "" : ", ") + place;
  return joined;
}

// "vantro-cli 3.5": --version, and the program a trace names.
std::string VersionText() {
  return "vantro-cli " + std::string(kVersion);
}

constexpr const char* kDescription =
    "vantro-cli flashes application firmware onto a PIC18F2550/4550/2455/4455 USB device "
    "(04D8:FF0B) through the bootloader below 0x0800, with the checks and log lines of the "
    "Vantro window.";

constexpr const char* kFooter = R"(Exit status:
  0    done
  1    the operation failed: verify found differences, a transfer failed, the
       chip check refused the target
  2    usage error (also: two or more devices attached and no --device)
  3    no device, an unknown place, or no bootloader where one is needed
  4    the HEX file was refused: missing, unreadable, not a regular file, it did
       not load, or it does not fit the chip's application area (data beyond its
       end, or none in it)
  5    the device cannot be opened: no permission (install the udev rule) or in
       use by another program
  130  interrupted by Ctrl+C (143: SIGTERM, 129: SIGHUP): the command stopped at
       a safe point; nothing unverified is signed. An upload stopped there
       leaves the area erased and unsigned; the device stays in its bootloader.
       The same signal again within a second (timeout, a process-group kill)
       counts once; one after that ends the program at once.
  141  standard output was closed (a pipe whose reader has gone, as in
       vantro-cli upload fw.hex | head -1): the command stopped at a safe point
       in the same way (or had ended, as its message says).
Output that cannot be written for another reason (a full disk) stops the
command at the next safe point in the same way, with status 1.
With --all: 0 when every device worked on succeeded, else the highest status
among them (3 when no device answers with its bootloader for upload, verify,
read or erase).
With watch: Ctrl+C, SIGTERM and SIGHUP end the station once every board has
reached a safe point; 0 when every board succeeded, else the highest status
among them (a board stopped by the signal counts 130, 143 or 129, one stopped
by a closed output 141; 1 when no serial number is left).

Log lines go to standard output, exactly as the window writes them; notices,
warnings and errors go to standard error, and so does the progress bar when
standard error is a terminal.

Examples:
  vantro-cli list
  vantro-cli upload firmware.hex --reset
  vantro-cli -d 1-4.2 upload firmware.hex
  vantro-cli --all upload firmware.hex
  vantro-cli --log boards.jsonl watch upload firmware.hex --serial 0x7FF0:1000 \
             --serial-file serial.txt --retry 1
  vantro-cli read backup.hex
  vantro-cli read backup.bin
  vantro-cli --emulated=4455 upload firmware.hex
  vantro-cli --emulated --emulated-state chips --real-time upload firmware.hex)";

// The HEX file must be a regular file that this user may read; the reader says the rest.
std::optional<std::string> RefuseInputFile(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0)
    return path + ": " + std::strerror(errno);
  if (S_ISDIR(status.st_mode))
    return path + " is a directory, not a HEX file";
  if (!S_ISREG(status.st_mode))
    return path + " is not a regular file";
  const int fd = platform::OpenFile(path, O_RDONLY | platform::kOpenNotInherited);
  if (fd < 0)
    return "cannot read " + path + ": " + std::strerror(errno);
  close(fd);
  return std::nullopt;
}

std::string DeviceTimeText(DeviceDuration deviceTime) {
  char text[96];
  std::snprintf(text, sizeof text, "device time: %.2f s (what a real chip would take)",
                std::chrono::duration<double>(deviceTime).count());
  return text;
}

constexpr const char* kFreshEmulatedChipHint =
    "hint: an emulated chip is new (blank, in its bootloader) at every start; keep it between "
    "commands with --emulated-state DIR";

// What came of one device in a run over all of them.
struct DeviceResult {
  CommandOutcome outcome;
  double seconds = 0;
  std::vector<std::string> warnings;
};

// The summary line of a device: "PLACE: ok (8.3 s)", "PLACE: failed, status N: MESSAGE",
// "PLACE: skipped, application firmware".
std::string SummaryLine(const std::string& place, const DeviceResult& result) {
  if (result.outcome.skipped)
    return place + ": skipped, application firmware";
  if (result.outcome.status != kDone) {
    return place + ": failed, status " + std::to_string(result.outcome.status) + ": " +
           result.outcome.message;
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", result.seconds);
  return place + ": ok (" + seconds + ")";
}

// What the command line asks for, once its options have been checked: the command, the request
// of each device and the emulated devices, if any.
struct RunPlan {
  enum class Form { List, OneDevice, Watch };
  Form form = Form::OneDevice;
  std::string name;   // the command as objects name it: "list", "watch", "upload", ...
  std::string inner;  // the command on each device: "upload" also for watch upload
  const CLI::App* command = nullptr;  // whose help a usage error points to
  CommandRequest request;
  std::optional<EmulatedChoice> emulated;
};

class Program {
 public:
  explicit Program(CliEnvironment& environment)
      : environment_(environment),
        stop_(environment.stop ? environment.stop : &ownStop_),
        outputFailure_(stop_) {}
  bool traceFailed() const { return traceFailed_; }
  int Run(int argc, const char* const* argv);

 private:
  int RunAndFinishBackend(int argc, const char* const* argv);
  // The status of a command that was stopped at a safe point: 128 + the signal, 141 for a
  // closed output, 1 for an output that cannot be written, else 130.
  int StopStatus() const;
  int ParseAndExecute(int argc, const char* const* argv);
  void Define();
  int ShowHelp();
  int Execute();
  // The three steps of a command: the plan from the checked options (or the status of a
  // refusal, told), what the run needs opened (backend, serial file, log, trace), the run.
  std::variant<RunPlan, int> BuildRequest(OutputSink& sink,
                                          const std::optional<std::string>& progressError);
  std::optional<int> OpenRun(RunPlan& plan, OutputSink& sink);
  int Dispatch(RunPlan& plan, SharedStreams& streams, OutputSink& sink);
  int RunWatchPlan(const RunPlan& plan, SharedStreams& streams, OutputSink& sink);
  int RunOnOne(const RunPlan& plan, OutputSink& sink);
  // The command on every device at once, one session and one thread per device.
  int RunOnAll(Backend& backend, const std::vector<std::string>& places, const RunPlan& plan,
               SharedStreams& streams, OutputSink& sink);
  // A usage error found after parsing: the message with its hint to the command's help.
  int Usage(OutputSink& sink, const RunPlan& plan, const std::string& name,
            const std::string& what) const;
  // What a person at the terminal may want to know after the device's run.
  void Remarks(const RunPlan& plan, const CommandOutcome& outcome, OutputSink& sink) const;

  CliEnvironment& environment_;
  std::atomic<bool> ownStop_{false};
  std::atomic<bool>* stop_;  // the environment's, or the program's own
  OutputFailure outputFailure_;
  std::atomic<bool> traceFailed_{false};  // a write to the trace failed: the run failed
  CLI::App app_{kDescription, "vantro-cli"};
  CommandLine options_;
  CLI::Option* emulatedOption_ = nullptr;
  CLI::Option* deviceOption_ = nullptr;
  std::vector<std::pair<CLI::App*, CommandKind>> commands_;
  CLI::App* list_ = nullptr;
  CLI::App* watch_ = nullptr;
  CLI::App* help_ = nullptr;
  CLI::App* info_ = nullptr;
  CLI::App* completion_ = nullptr;
  std::string helpTopic_;
  std::vector<std::string> commandLine_;
  ProgressForm progress_ = ProgressForm::None;  // the devices' form, with --all
  bool watching_ = false;                       // the command is watch
  std::unique_ptr<Backend> backend_;  // made by OpenRun, finished when the command has ended
  // What every board's record and serial number come from, when asked for.
  std::unique_ptr<BoardLog> log_;
  std::optional<SerialNumbers> serials_;
  RecordContext context_;  // who and what, in every record
  CLI::App* job_ = nullptr;
  // The job's settings in place of the command line's (which gives none of them).
  void ApplyJob(const StationJob& job);
  // watch --job: the job read and its settings applied, or the status of a refusal, told.
  std::optional<int> TakeJob(OutputSink& sink, const RunPlan& plan, bool commandGiven,
                             std::optional<StationJob>& job);
};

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
  options_.waitSeconds = std::chrono::duration<double>(job.wait).count();
  options_.serial = job.serial.value_or("");
  options_.serialFile = job.serialFile.value_or("");
  options_.log = job.log;
  context_.jobName = job.name;
  context_.jobSha256 = job.sha256;
  context_.station = job.station;
  context_.lot = job.lot;
}

std::optional<int> Program::TakeJob(OutputSink& sink, const RunPlan& plan, bool commandGiven,
                                    std::optional<StationJob>& job) {
  if (options_.jobOption->count() == 0) {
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
  for (const CLI::Option* option : options_.jobSetOptions) {
    if (option->count() > 0) {
      return Usage(sink, plan, plan.name,
                   "watch --job takes no " + option->get_name() +
                       ": the job sets it (edit the job file to change it)");
    }
  }
  auto read = ReadJobFile(options_.job);
  if (const auto* fault = std::get_if<JobFault>(&read))
    return Usage(sink, plan, plan.name, options_.job + ": " + fault->Text());
  job = std::get<StationJob>(std::move(read));
  ApplyJob(*job);
  return std::nullopt;
}

void Program::Define() {
  // On Windows CLI11 would otherwise take "/path" for an option: file names start with "/" too.
  app_.allow_windows_style_options(false);
  app_.formatter(std::make_shared<HelpFormatter>());
  app_.set_version_flag("-V,--version", VersionText());
  app_.footer(kFooter);
  app_.require_subcommand(1, 1);
  // The common options may stand before or after the command.
  app_.fallthrough();
  deviceOption_ =
      app_.add_option("-d,--device", options_.device,
                      "the device at this bus place (as list shows it, e.g. 1-4.2), or the "
                      "board that holds serial number N at ADDR (serial:ADDR=N, e.g. "
                      "serial:0x7FF0=1005); needed when more than one device is attached; "
                      "not with --all")
          ->type_name("PLACE");
  app_.add_flag("--all", options_.all,
                "the command on every attached device at once, each in a session and on a "
                "thread of its own; every line starts with [PLACE], and a summary line per "
                "device follows at the end. upload, verify, read and erase skip a device that "
                "runs application firmware; read writes one file per device, the place before "
                "the extension (backup.hex -> backup-1-4.2.hex); progress as lines; not with "
                "--device")
      ->excludes(deviceOption_);
  app_.add_flag("--json", options_.json,
                "one JSON object per device on standard output (place, command, status, "
                "result, message, warnings, seconds, device_seconds; for a command on a device "
                "also chip, device_id, bootloader_version and, with --serial, serial) instead of "
                "log lines; "
                "also for a usage error");
  app_.add_flag("-q,--quiet", options_.quiet,
                "no log lines, only errors (with --all, and the summary lines)");
  app_.add_flag("-v,--verbose", options_.verbose,
                "one line per USB exchange on standard error: time since start, command, "
                "address, the bytes out and in as hex, the exchange's code and its duration "
                "(device time with --emulated); drain reads on lines of their own; also with "
                "--quiet");
  app_.add_option("--trace", options_.trace,
                  "write every call to the USB library (opens, closes, every write and read with "
                  "its bytes, code and duration, the device's arrivals and departures) into "
                  "FILE as JSON lines, after a first line with the program's version and the "
                  "command line: attach it to the report of a problem with a board")
      ->type_name("FILE");
  // A flag that takes a value only in the = form, so that "--emulated FILE" keeps the file.
  emulatedOption_ = app_.add_flag("--emulated", options_.emulated,
                                  "use an emulated device instead of USB: a PIC18F4550 (or "
                                  "with =4455 a PIC18F4455) in its bootloader, with :app "
                                  "running application firmware (--emulated=4455:app); several "
                                  "devices on one bus separated by commas, at the places emu-1, "
                                  "emu-2, ... (--emulated=4550,4455,4550:app); tells the device "
                                  "time a real chip would take")
                        ->type_name("[=4550|4455][:app][,...]");
  app_.add_option("--emulated-state", options_.emulatedState,
                  "with --emulated: keep each emulated device in DIR between runs, its chip, "
                  "bootloader version, mode and signature in DIR/PLACE.json and its whole flash "
                  "in DIR/PLACE.bin, made on first use and saved when the command ends, so that "
                  "upload, verify, read, reset and activate run one after the other meet the "
                  "same chip; one program at a time. Without it an emulated chip is new (blank, "
                  "in its bootloader) at every start")
      ->type_name("DIR")
      ->needs(emulatedOption_);
  app_.add_flag("--real-time", options_.realTime,
                "with --emulated: the emulated device takes the time of a real chip on the wall "
                "clock, so that an upload lasts its seconds (to watch the progress or try "
                "Ctrl+C); without it the time is only counted")
      ->needs(emulatedOption_);
  AddEmulatedFaultOption(app_, options_)->needs(emulatedOption_);

  options_.jobSetOptions.push_back(
      app_.add_option("--log", options_.log,
                      "append a record of every board worked on to FILE: one JSON object per "
                      "line (the --json object with time, file, file_sha256, attempts, version "
                      "and, for a failed board's number, serial_skipped), "
                      "synced after each board")
          ->type_name("FILE"));

  app_.add_option("--progress", options_.progress,
                  "auto (the default): a bar on a terminal, with --all a line per device and "
                  "10 %, nothing when standard error is no terminal; bar; lines: a line per "
                  "phase and 10 % on standard error, for a log (with --json a JSON object per "
                  "line); none")
      ->type_name("WHEN")
      ->check(OneOf("--progress", {"auto", "bar", "lines", "none"}));

  help_ = app_.add_subcommand("help", "this help, or with a command's name that command's");
  help_->add_option("COMMAND", helpTopic_, "the command to explain");
  list_ = DefineList(app_, options_);
  for (const DeviceCommand& command : kDeviceCommands)
    commands_.emplace_back(command.define(app_, options_), command.kind);
  watch_ = DefineWatch(app_, options_);
  job_ = DefineJob(app_, options_);
  info_ = DefineInfo(app_, options_);
  completion_ = DefineCompletion(app_, options_);
  // The commands under their own heading; their help points to the program's for the rest.
  for (CLI::App* command : app_.get_subcommands({})) {
    command->group("Commands");
    for (CLI::App* inner : command->get_subcommands({}))
      inner->group("Commands");
    command->footer(CommandExamples(command->get_name()) +
                    "The options of every command and the exit status: vantro-cli --help.");
  }
}

int Program::StopStatus() const {
  const int number = environment_.signal != nullptr ? environment_.signal->load() : 0;
  if (number != 0 && !outputFailure_.stoppedTheCommand())
    return 128 + number;
  if (outputFailure_.failed())
    return outputFailure_.closed() ? kOutputClosed : kFailed;
  return kInterrupted;
}

int Program::Run(int argc, const char* const* argv) {
  const int status = RunAndFinishBackend(argc, argv);
  if (!outputFailure_.failed())
    return status;
  // Output that could not be written stopped the command at a safe point, which said so; one
  // that ran to its end before it noticed, and a station (whose boards said it), are told
  // here. A failure of its own keeps its status.
  if (status == kDone || (watching_ && outputFailure_.stoppedTheCommand())) {
    const std::string line =
        "vantro-cli: " + outputFailure_.Cause() +
        (watching_ ? "; the station stopped" : " after the command had ended") + "\n";
    std::fwrite(line.data(), 1, line.size(), environment_.err);
    std::fflush(environment_.err);
  }
  return status == kDone || status == kInterrupted ? StopStatus() : status;
}

int Program::RunAndFinishBackend(int argc, const char* const* argv) {
  const int status = ParseAndExecute(argc, argv);
  if (!backend_)
    return status;
  // What outlives the run is kept, however the command ended.
  const std::optional<std::string> error = backend_->Finish();
  backend_.reset();
  if (!error)
    return status;
  const std::string line = "vantro-cli: " + *error + "\n";
  std::fwrite(line.data(), 1, line.size(), environment_.err);
  std::fflush(environment_.err);
  return status == kDone ? kFailed : status;
}

int Program::ParseAndExecute(int argc, const char* const* argv) {
  Define();
  commandLine_.assign(argv, argv + argc);
  // --json holds wherever it stands, also when the rest of the line cannot be parsed.
  const bool json = std::find(commandLine_.begin() + (argc > 0 ? 1 : 0), commandLine_.end(),
                              std::string("--json")) != commandLine_.end();
  if (argc <= 1) {
    // No command: what the program takes, as a usage error.
    const std::string help = app_.help();
    std::fwrite(help.data(), 1, help.size(), environment_.err);
    std::fflush(environment_.err);
    return kUsage;
  }
  try {
    app_.parse(argc, argv);
  } catch (const CLI::Success& success) {
    // --help and --version end well.
    std::ostringstream out;
    std::ostringstream err;
    const int code = app_.exit(success, out, err);
    const std::string outText = out.str();
    const std::string errText = err.str();
    std::fwrite(outText.data(), 1, outText.size(), environment_.out);
    std::fwrite(errText.data(), 1, errText.size(), environment_.err);
    std::fflush(environment_.out);
    std::fflush(environment_.err);
    return code == 0 ? kDone : kUsage;
  } catch (const CLI::ParseError& error) {
    const std::string message = DescribeUsageError(app_, error);
    SharedStreams streams(environment_.out, environment_.err, &outputFailure_);
    streams.PutErr("vantro-cli: " + message);
    if (json) {
      const std::vector<CLI::App*> parsed = app_.get_subcommands();
      streams.PutOut(JsonObject(std::nullopt, parsed.empty() ? "" : parsed.back()->get_name(),
                                kUsage, message, 0.0, std::nullopt, std::string("failed")));
    }
    return kUsage;
  }
  if (help_->parsed())
    return ShowHelp();
  if (completion_->parsed()) {
    const std::string script = BashCompletion(app_);
    std::fwrite(script.data(), 1, script.size(), environment_.out);
    return std::fflush(environment_.out) == 0 ? kDone : kFailed;
  }
  if (info_->parsed()) {
    SharedStreams streams(environment_.out, environment_.err, &outputFailure_);
    OutputSink sink(streams, OutputModes{options_.quiet, options_.json});
    return RunInfo(options_, sink, environment_.in, info_);
  }
  return Execute();
}

int Program::ShowHelp() {
  const CLI::App* topic = &app_;
  if (!helpTopic_.empty()) {
    try {
      topic = app_.get_subcommand(helpTopic_);
    } catch (const CLI::OptionNotFound&) {
      std::vector<std::string> names;
      for (const CLI::App* each : app_.get_subcommands({}))
        names.push_back(each->get_name());
      const auto closest = ClosestName(helpTopic_, names);
      WriteLine(
          environment_.err,
          "vantro-cli: " + UsageMessage("unknown command '" + helpTopic_ + "'" +
                                            (closest ? "; did you mean '" + *closest + "'?" : ""),
                                        nullptr));
      return kUsage;
    }
  }
  // CLI::App::help would give the help of the command parsed: help's own.
  const std::string help = app_.get_formatter()->make_help(
      topic, topic == &app_ ? "vantro-cli" : "vantro-cli " + helpTopic_,
      CLI::AppFormatMode::Normal);
  std::fwrite(help.data(), 1, help.size(), environment_.out);
  std::fflush(environment_.out);
  return kDone;
}

int Program::Execute() {
  const OutputModes modes{options_.quiet, options_.json};
  // read's OUT "-": standard output carries the file, everything else goes to standard error.
  bool dataOut = false;
  for (const auto& [subcommand, kind] : commands_)
    dataOut = dataOut || (kind == CommandKind::Read && subcommand->parsed());
  dataOut = dataOut && IsStandardStream(options_.file);
  SharedStreams streams(dataOut ? environment_.err : environment_.out, environment_.err,
                        &outputFailure_);
  const ProgressChoice progress = ChooseProgressForm(options_.progress, environment_.errIsTerminal,
                                                     options_.all, options_.json, options_.quiet);
  progress_ = progress.form;
  OutputSink sink(streams, modes, std::nullopt, options_.all ? ProgressForm::None : progress.form,
                  environment_.clock, environment_.terminalWidth);
  if (job_->parsed()) {
    if (progress.error)
      return EarlyFailure(sink, "job", kUsage, UsageMessage(*progress.error, job_));
    return RunJobCheck(sink, options_.jobFile, job_);
  }
  auto built = BuildRequest(sink, progress.error);
  if (const int* status = std::get_if<int>(&built))
    return *status;
  RunPlan& plan = std::get<RunPlan>(built);
  if (const std::optional<int> status = OpenRun(plan, sink))
    return *status;
  return Dispatch(plan, streams, sink);
}

int Program::Usage(OutputSink& sink, const RunPlan& plan, const std::string& name,
                   const std::string& what) const {
  return EarlyFailure(sink, name, kUsage, UsageMessage(what, plan.command));
}

std::variant<RunPlan, int> Program::BuildRequest(OutputSink& sink,
                                                 const std::optional<std::string>& progressError) {
  RunPlan plan;
  CommandKind kind = CommandKind::Detect;
  bool watchCommandGiven = false;
  if (list_->parsed()) {
    plan.form = RunPlan::Form::List;
    plan.command = list_;
  } else if (watch_->parsed()) {
    plan.form = RunPlan::Form::Watch;
    plan.command = watch_;
    for (const auto& [subcommand, subcommandKind] : options_.watchCommands) {
      if (subcommand->parsed()) {
        kind = subcommandKind;
        watchCommandGiven = true;
      }
    }
    if (options_.jobOption->count() > 0)
      kind = CommandKind::Upload;  // a job is an upload station
  } else {
    for (const auto& [subcommand, subcommandKind] : commands_) {
      if (subcommand->parsed()) {
        kind = subcommandKind;
        plan.command = subcommand;
      }
    }
  }
  const bool onDevices = plan.form != RunPlan::Form::List;
  plan.inner = onDevices ? CommandName(kind) : "list";
  plan.name = plan.form == RunPlan::Form::Watch ? "watch" : plan.inner;
  if (progressError)
    return Usage(sink, plan, plan.name, *progressError);

  if (emulatedOption_->count() > 0) {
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
  std::optional<StationJob> job;
  context_.host = HostName();
  if (plan.form == RunPlan::Form::Watch) {
    if (const std::optional<int> refused = TakeJob(sink, plan, watchCommandGiven, job))
      return *refused;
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
  if (!options_.serialFile.empty() && options_.serial.empty())
    return Usage(sink, plan, plan.inner, "--serial-file needs --serial ADDR[:START[:STEP]]");
  if (!options_.serial.empty()) {
    auto serial = ParseSerialPlan(options_.serial);
    if (auto* error = std::get_if<std::string>(&serial))
      return Usage(sink, plan, plan.inner, *error);
    request.serial = std::get<SerialPlan>(serial);
  }

  // A file that cannot be read is refused before any device is looked at.
  if (onDevices && (kind == CommandKind::Upload || kind == CommandKind::Verify)) {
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
    if (!expected.empty() && !SameSha256(request.firmware->sha256(), expected)) {
      return EarlyFailure(sink, plan.inner, kFileRefused,
                          FirmwareMismatch(options_.file, request.firmware->sha256(), expected,
                                           job ? "this job" : "--expect-sha256"));
    }
    request.file = request.firmware->path();
  }
  return plan;
}

std::optional<int> Program::OpenRun(RunPlan& plan, OutputSink& sink) {
  CommandRequest& request = plan.request;
  if (request.serial && request.kind == CommandKind::Upload && plan.form != RunPlan::Form::List) {
    if (options_.serialFile.empty()) {
      serials_.emplace(*request.serial);
    } else {
      auto numbers = SerialNumbers::WithFile(*request.serial, options_.serialFile);
      if (auto* error = std::get_if<std::string>(&numbers))
        return EarlyFailure(sink, plan.inner, kFailed, *error);
      serials_.emplace(std::move(std::get<SerialNumbers>(numbers)));
    }
    request.serials = &*serials_;
  }
  if (!options_.log.empty()) {
    auto opened = BoardLog::Open(options_.log);
    if (auto* error = std::get_if<std::string>(&opened))
      return EarlyFailure(sink, plan.inner, kFailed, *error);
    log_ = std::move(std::get<std::unique_ptr<BoardLog>>(opened));
  }
  try {
    backend_ = environment_.openBackend ? environment_.openBackend(plan.emulated)
               : plan.form == RunPlan::Form::Watch && plan.emulated
                   ? MakeEmulatedBench(*plan.emulated)
                   : OpenDefaultBackend(plan.emulated);
  } catch (const BackendRefused& refusal) {
    if (refusal.status() == kUsage)
      return Usage(sink, plan, plan.name, refusal.what());
    return EarlyFailure(sink, plan.name, refusal.status(), refusal.what());
  }
  if (options_.verbose || !options_.trace.empty()) {
    RecordingChoice recording;
    if (options_.verbose) {
      recording.verbose = environment_.err;
      recording.beforeLine = [&sink] {
        if (ProgressDisplay* display = sink.progress())
          display->Clear();
      };
    }
    recording.traceFile = options_.trace;
    recording.program = VersionText();
    recording.commandLine = commandLine_;
    // Told at once (the trace may be what the user runs the command for), failed at the end.
    recording.traceFailed = [this](const std::string& message) {
      traceFailed_ = true;
      WriteLine(environment_.err, "vantro-cli: warning: " + message);
    };
    std::string error;
    backend_ = RecordExchanges(std::move(backend_), recording, error);
    // A trace that cannot be made is an output that cannot be written, like the log.
    if (!backend_)
      return EarlyFailure(sink, plan.name, kFailed, error);
  }
  return std::nullopt;
}

int Program::Dispatch(RunPlan& plan, SharedStreams& streams, OutputSink& sink) {
  Backend& backend = *backend_;
  switch (plan.form) {
    case RunPlan::Form::List:
      return RunList(backend, sink, environment_.clock,
                     plan.request.serial
                         ? std::optional<std::uint32_t>(plan.request.serial->address)
                         : std::nullopt);
    case RunPlan::Form::Watch:
      return RunWatchPlan(plan, streams, sink);
    case RunPlan::Form::OneDevice:
      break;
  }
  if (options_.all) {
    const std::vector<std::string> places = AttachedPlaces(backend.library());
    if (places.empty())
      return EarlyFailure(sink, plan.name, kNoDevice, NoDeviceMessage(false));
    return RunOnAll(backend, places, plan, streams, sink);
  }
  return RunOnOne(plan, sink);
}

int Program::RunWatchPlan(const RunPlan& plan, SharedStreams& streams, OutputSink& sink) {
  // Ctrl+C, SIGTERM and SIGHUP are the station's normal end.
  environment_.signalEndsNormally = true;
  watching_ = true;
  WatchRun run{*backend_, plan.request, streams, sink, stop_};
  run.onlyPlace = deviceOption_->count() > 0 ? options_.device : std::string();
  run.count = options_.count;
  run.stopAfterFailures = options_.stopAfterFailures;
  run.activate = options_.activate;
  run.bell = options_.bell;
  run.bellStream = environment_.err;
  run.clock = environment_.clock;
  run.interruptStatus = [this] { return StopStatus(); };
  run.log = [this](const std::string& object, const CommandRequest& own,
                   const CommandOutcome& outcome) {
    return LogBoard(log_.get(), object, own, outcome, context_);
  };
  return RunWatch(run);
}

void Program::Remarks(const RunPlan& plan, const CommandOutcome& outcome, OutputSink& sink) const {
  if (!plan.emulated || outcome.skipped)
    return;
  // Device time passes only with packets: a command that sent no flash packet says nothing of
  // it (a detection's exchanges are no time worth telling).
  if (outcome.flashSent && outcome.deviceTime && outcome.deviceTime->count() > 0)
    sink.Remark(DeviceTimeText(*outcome.deviceTime));
  if (plan.request.kind == CommandKind::Verify && outcome.status == kFailed && outcome.flashSent &&
      !plan.emulated->stateDirectory)
    sink.Remark(kFreshEmulatedChipHint);
}

int Program::RunOnOne(const RunPlan& plan, OutputSink& sink) {
  Backend& backend = *backend_;
  std::optional<std::string> named =
      deviceOption_->count() > 0 ? std::optional(options_.device) : std::nullopt;
  if (const auto bySerial = named ? ParseSerialDevice(*named) : std::nullopt) {
    // The board that holds the number, whichever place it is at.
    const std::vector<std::string> places = AttachedPlaces(backend.library());
    std::vector<std::string> holding;
    for (const std::string& each : places) {
      if (SerialAtPlace(backend, sink.streams(), each, bySerial->first) == bySerial->second)
        holding.push_back(each);
    }
    const std::string what = SerialText(bySerial->second) + " at " + HexAddress(bySerial->first);
    if (holding.empty()) {
      return EarlyFailure(sink, plan.name, kNoDevice,
                          "no board holds serial number " + what +
                              (places.empty() ? std::string(" (none attached)")
                                              : " (attached: " + JoinPlaces(places) + ")"));
    }
    if (holding.size() > 1) {
      return Usage(sink, plan, plan.name,
                   JoinPlaces(holding) + " all hold serial number " + what +
                       ": choose one with --device PLACE");
    }
    named = holding.front();
  }
  auto chosen = ChooseDevice(backend, named);
  if (const Failure* refusal = std::get_if<Failure>(&chosen)) {
    if (refusal->status == kUsage)
      return Usage(sink, plan, plan.name, refusal->message);
    return EarlyFailure(sink, plan.name, refusal->status, refusal->message);
  }
  const ChosenDevice& device = std::get<ChosenDevice>(chosen);
  const std::string& place = device.place;

  const auto start = environment_.clock();
  const CommandOutcome outcome =
      RunDeviceCommand(backend, *device.library, place, plan.request, sink, stop_);
  const double seconds = std::chrono::duration<double>(environment_.clock() - start).count();
  Remarks(plan, outcome, sink);
  const std::string object =
      JsonObject(place, plan.name, outcome.status, outcome.message, seconds, outcome.deviceTime,
                 std::nullopt, sink.warnings(), outcome.facts);
  sink.Json(object);
  if (const auto error = LogBoard(log_.get(), object, plan.request, outcome, context_)) {
    sink.Error(*error);
    return std::max(outcome.status, static_cast<int>(kFailed));
  }
  return outcome.status;
}

int Program::RunOnAll(Backend& backend, const std::vector<std::string>& places, const RunPlan& plan,
                      SharedStreams& streams, OutputSink& sink) {
  const OutputModes modes{options_.quiet, options_.json};
  const CommandRequest& request = plan.request;
  const std::string& command = plan.name;
  CommandRequest shared = request;
  const CommandKind kind = request.kind;
  shared.skipApplication = kind == CommandKind::Upload || kind == CommandKind::Verify ||
                           kind == CommandKind::Read || kind == CommandKind::Erase;

  // Each session's library is made here, before any session starts.
  std::vector<std::unique_ptr<UsbLibrary>> libraries;
  for (const std::string& place : places)
    libraries.push_back(backend.LibraryAt(place));
  std::vector<DeviceResult> results(places.size());
  std::vector<std::thread> threads;
  for (std::size_t index = 0; index < places.size(); ++index) {
    threads.emplace_back([&, index] {
      const std::string& place = places[index];
      OutputSink deviceSink(streams, modes, place, progress_, environment_.clock);
      CommandRequest own = shared;
      if (kind == CommandKind::Read)
        own.file = FileForPlace(request.file, place);
      const auto start = environment_.clock();
      DeviceResult& result = results[index];
      try {
        result.outcome =
            RunDeviceCommand(backend, *libraries[index], place, own, deviceSink, stop_);
      } catch (const std::exception& failure) {
        // One device's failure is its own: the others carry on.
        deviceSink.Error(failure.what());
        result.outcome = CommandOutcome{kFailed, failure.what(), false, std::nullopt};
      }
      result.seconds = std::chrono::duration<double>(environment_.clock() - start).count();
      Remarks(plan, result.outcome, deviceSink);
      result.warnings = deviceSink.warnings();
    });
  }
  for (std::thread& thread : threads)
    thread.join();

  int status = kDone;
  bool workedOn = false;
  for (std::size_t index = 0; index < places.size(); ++index) {
    const DeviceResult& result = results[index];
    if (!result.outcome.skipped) {
      workedOn = true;
      status = std::max(status, result.outcome.status);
    }
    // The summary is the run's result: written with --quiet too, replaced by the objects with
    // --json.
    if (!options_.json)
      streams.PutOut(SummaryLine(places[index], result));
    const char* what =
        result.outcome.skipped ? "skipped" : (result.outcome.status == kDone ? "ok" : "failed");
    const std::string object = JsonObject(
        places[index], command, result.outcome.status, result.outcome.message, result.seconds,
        result.outcome.deviceTime, std::string(what), result.warnings, result.outcome.facts);
    sink.Json(object);
    CommandRequest own = shared;
    if (kind == CommandKind::Read)
      own.file = FileForPlace(request.file, places[index]);
    if (const auto error = LogBoard(log_.get(), object, own, result.outcome, context_)) {
      sink.Error(*error);
      status = std::max(status, static_cast<int>(kFailed));
    }
  }
  if (!workedOn) {
    sink.Error("no device answers with its bootloader");
    return kNoDevice;
  }
  return status;
}

}  // namespace

std::string FileForPlace(const std::string& file, const std::string& place) {
  std::filesystem::path path(file);
  const std::string extension = path.extension().string();
  path.replace_filename(path.stem().string() + "-" + place + extension);
  return path.string();
}

std::unique_ptr<Backend> OpenDefaultBackend(const std::optional<EmulatedChoice>& emulated) {
  if (emulated)
    return MakeEmulatedBackend(*emulated);
  return MakeLibusbBackend();
}

int RunCli(int argc, const char* const* argv, CliEnvironment& environment) {
  Program program(environment);
  // Output that could not be written has its status from Run. A trace that could not be
  // written fails the run too, once the command has ended.
  const int status = program.Run(argc, argv);
  return program.traceFailed() ? std::max(status, static_cast<int>(kFailed)) : status;
}

}  // namespace vantro::cli
