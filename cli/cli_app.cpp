// vantro-cli's program: its definitions (the options and the commands), the parse, help and the
// commands that need no device, and the three steps of a command in order.
#include "cli/cli_app.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "cli/command_examples.h"
#include "cli/command_line.h"
#include "cli/commands/commands.h"
#include "cli/completion.h"
#include "cli/exit_status.h"
#include "cli/help_formatter.h"
#include "cli/json.h"
#include "cli/output_sink.h"
#include "cli/program.h"
#include "cli/progress_display.h"
#include "cli/standard_streams.h"
#include "cli/usage_errors.h"

namespace vantro::cli {
namespace {

constexpr const char* kDescription =
    "vantro-cli flashes application firmware onto a PIC18F2550/4550/2455/4455 USB device "
    "(04D8:FF0B) through the bootloader below 0x0800, with the checks and log lines of the "
    "Vantro window.";

// The text is a raw string, so its line breaks and backslashes stand as typed. Nothing ties it to
// the code: a change to the status that Run, RunAndFinishBackend or a command returns has to be
// made here by hand as well.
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

}  // namespace

// stop_ points at the environment's flag when there is one, else at the program's own, so later
// code can use it without a null check. outputFailure_ is built from that pointer, so stop_ must
// stand before it in the class: members are initialised in the order of their declaration, not in
// the order written here.
Program::Program(CliEnvironment& environment)
    : environment_(environment),
      stop_(environment.stop ? environment.stop : &ownStop_),
      outputFailure_(stop_),
      app_(std::make_unique<CLI::App>(kDescription, "vantro-cli")) {}

// Defaulted here, where CLI11 is included and CLI::App is a complete type, as destroying a
// unique_ptr to it requires.
Program::~Program() = default;

// Define calls this before it adds any command, and the order matters: a CLI11 subcommand copies
// settings such as the formatter, the fallthrough and the option style from its parent when it is
// added. A setting made afterwards would hold for the program's own level only.
void Program::DefineOptions() {
  // On Windows CLI11 would otherwise take "/path" for an option: file names start with "/" too.
  app_->allow_windows_style_options(false);
  app_->formatter(std::make_shared<HelpFormatter>());
  app_->set_version_flag("-V,--version", VersionText());
  app_->footer(kFooter);
  // A line with common options alone, such as --quiet, is thereby a parse error. The bare program
  // name does not get that far, as ParseAndExecute answers it before the parse.
  app_->require_subcommand(1, 1);
  // The common options may stand before or after the command.
  app_->fallthrough();
  // The option is kept because --all, defined next, needs it to exclude it.
  deviceOption_ = AddOption(*app_, "-d,--device", options_.device,
                            "the device at this bus place (as list shows it, e.g. 1-4.2), or the "
                            "board that holds serial number N at ADDR (serial:ADDR=N, e.g. "
                            "serial:0x7FF0=1005); needed when more than one device is attached; "
                            "not with --all")
                      .TypeName("PLACE");
  AddFlag(*app_, "--all", options_.all,
          "the command on every attached device at once, each in a session and on a "
          "thread of its own; every line starts with [PLACE], and a summary line per "
          "device follows at the end. upload, verify, read and erase skip a device that "
          "runs application firmware; read writes one file per device, the place before "
          "the extension (backup.hex -> backup-1-4.2.hex); progress as lines; not with "
          "--device")
      .Excludes(deviceOption_);
  AddFlag(*app_, "--json", options_.json,
          "one JSON object per device on standard output (place, command, status, "
          "result, message, warnings, seconds, device_seconds; for a command on a device "
          "also chip, device_id, bootloader_version and, with --serial, serial) instead of "
          "log lines; "
          "also for a usage error");
  AddFlag(*app_, "-q,--quiet", options_.quiet,
          "no log lines, only errors (with --all, and the summary lines)");
  AddFlag(*app_, "-v,--verbose", options_.verbose,
          "one line per USB exchange on standard error: time since start, command, "
          "address, the bytes out and in as hex, the exchange's code and its duration "
          "(device time with --emulated); drain reads on lines of their own; also with "
          "--quiet");
  AddOption(*app_, "--trace", options_.trace,
            "write every call to the USB library (opens, closes, every write and read with "
            "its bytes, code and duration, the device's arrivals and departures) into "
            "FILE as JSON lines, after a first line with the program's version and the "
            "command line: attach it to the report of a problem with a board")
      .TypeName("FILE");
  // A flag that takes a value only in the = form, so that "--emulated FILE" keeps the file.
  emulatedOption_ = AddFlag(*app_, "--emulated", options_.emulated,
                            "use an emulated device instead of USB: a PIC18F4550 (or "
                            "with =4455 a PIC18F4455) in its bootloader, with :app "
                            "running application firmware (--emulated=4455:app); several "
                            "devices on one bus separated by commas, at the places emu-1, "
                            "emu-2, ... (--emulated=4550,4455,4550:app); tells the device "
                            "time a real chip would take")
                        .TypeName("[=4550|4455][:app][,...]");
  AddOption(*app_, "--emulated-state", options_.emulatedState,
            "with --emulated: keep each emulated device in DIR between runs, its chip, "
            "bootloader version, mode and signature in DIR/PLACE.json and its whole flash "
            "in DIR/PLACE.bin, made on first use and saved when the command ends, so that "
            "upload, verify, read, reset and activate run one after the other meet the "
            "same chip; one program at a time. Without it an emulated chip is new (blank, "
            "in its bootloader) at every start")
      .TypeName("DIR")
      .Needs(emulatedOption_);
  AddFlag(*app_, "--real-time", options_.realTime,
          "with --emulated: the emulated device takes the time of a real chip on the wall "
          "clock, so that an upload lasts its seconds (to watch the progress or try "
          "Ctrl+C); without it the time is only counted")
      .Needs(emulatedOption_);
  // This helper returns CLI11's own option, not the wrapper that AddOption gives, hence the arrow
  // and the lower-case needs.
  AddEmulatedFaultOption(*app_, options_)->needs(emulatedOption_);

  options_.jobSetOptions.push_back(
      AddOption(*app_, "--log", options_.log,
                "append a record of every board worked on to FILE: one JSON object per "
                "line (the --json object with time, file, file_sha256, attempts, version "
                "and, for a failed board's number, serial_skipped), "
                "synced after each board")
          .TypeName("FILE"));

  AddOption(*app_, "--progress", options_.progress,
            "auto (the default): a bar on a terminal, with --all a line per device and "
            "10 %, nothing when standard error is no terminal; bar; lines: a line per "
            "phase and 10 % on standard error, for a log (with --json a JSON object per "
            "line); none")
      .TypeName("WHEN")
      .Check(OneOf("--progress", {"auto", "bar", "lines", "none"}));
}

// Builds everything the parser knows. The common options come first, because the commands inherit
// settings from the app; the commands follow, their pointers kept so that ParseAndExecute and
// Execute can ask which one was parsed; the headings and footers come last, when every command
// exists to be walked over.
void Program::Define() {
  DefineOptions();
  help_ = app_->add_subcommand("help", "this help, or with a command's name that command's");
  AddOption(*help_, "COMMAND", helpTopic_, "the command to explain");
  list_ = DefineList(*app_, options_);
  // Each command is stored with its kind, so that Execute can find out whether the one parsed is a
  // read without comparing names.
  for (const DeviceCommand& command : kDeviceCommands)
    commands_.emplace_back(command.define(*app_, options_), command.kind);
  watch_ = DefineWatch(*app_, options_);
  job_ = DefineJob(*app_, options_);
  info_ = DefineInfo(*app_, options_);
  completion_ = DefineCompletion(*app_, options_);
  // The commands under their own heading; their help points to the program's for the rest.
  for (CLI::App* command : app_->get_subcommands({})) {
    command->group("Commands");
    // An empty filter makes CLI11 return every subcommand defined; the call without an argument in
    // ParseAndExecute returns those parsed. Inner commands, such as check under job, get the
    // heading but not the footer below.
    for (CLI::App* inner : command->get_subcommands({}))
      inner->group("Commands");
    // Replaces the long footer that the command took over from the app when it was added. For a
    // name without examples CommandExamples returns an empty string, and only the pointer to the
    // program's help remains.
    command->footer(CommandExamples(command->get_name()) +
                    "The options of every command and the exit status: vantro-cli --help.");
  }
}

// Settles the final status once the command and the backend are finished. While output works, the
// inner status passes through unchanged. After a failed write, a 0 gives way to the value of
// StopStatus, whereas a 2 for a usage error stays 2.
int Program::Run(int argc, const char* const* argv) {
  const int status = RunAndFinishBackend(argc, argv);
  if (!outputFailure_.failed())
    return status;
  // Output that could not be written stopped the command at a safe point, which said so; one
  // that ran to its end before it noticed, and a station (whose boards said it), are told
  // here. A failure of its own keeps its status.
  if (status == kDone || (watching_ && outputFailure_.stoppedTheCommand())) {
    // Written straight to the error stream, because the SharedStreams that the command used were
    // local to the calls that have returned by now.
    const std::string line =
        "vantro-cli: " + outputFailure_.Cause() +
        (watching_ ? "; the station stopped" : " after the command had ended") + "\n";
    std::fwrite(line.data(), 1, line.size(), environment_.err);
    std::fflush(environment_.err);
  }
  // kInterrupted is replaced too: outputFailure_ shares the stop flag with the signals, so a
  // command that stopped at a safe point may report an interruption although the output was the
  // cause.
  return status == kDone || status == kInterrupted ? StopStatus() : status;
}

// Every way out of ParseAndExecute comes back through here, so its early returns need no cleanup
// of their own for the backend. Help, completion, info and usage errors leave backend_ null, and
// their status is returned at once.
int Program::RunAndFinishBackend(int argc, const char* const* argv) {
  const int status = ParseAndExecute(argc, argv);
  if (!backend_)
    return status;
  // What outlives the run is kept, however the command ended.
  const std::optional<std::string> error = backend_->Finish();
  // The error is held in a string of its own, so the backend can be released before the message is
  // written.
  backend_.reset();
  if (!error)
    return status;
  const std::string line = "vantro-cli: " + *error + "\n";
  std::fwrite(line.data(), 1, line.size(), environment_.err);
  std::fflush(environment_.err);
  // A failure to save turns a 0 into 1, but a command that had already failed, say with 3, keeps
  // the status that tells more.
  return status == kDone ? kFailed : status;
}

// Defines, parses and then branches: help, completion and info are answered here without a device,
// and everything else goes to Execute. The definitions must exist before the first use of app_,
// even for the call without arguments, whose help is made from them.
int Program::ParseAndExecute(int argc, const char* const* argv) {
  Define();
  commandLine_.assign(argv, argv + argc);
  // --json holds wherever it stands, also when the rest of the line cannot be parsed.
  const bool json = std::find(commandLine_.begin() + (argc > 0 ? 1 : 0), commandLine_.end(),
                              std::string("--json")) != commandLine_.end();
  if (argc <= 1) {
    // No command: what the program takes, as a usage error.
    const std::string help = app_->help();
    std::fwrite(help.data(), 1, help.size(), environment_.err);
    std::fflush(environment_.err);
    return kUsage;
  }
  // CLI11 reports --help and --version by throwing too, and CLI::Success derives from
  // CLI::ParseError. Its clause therefore has to come first, or a request for help would be
  // reported as a usage error.
  try {
    app_->parse(argc, argv);
  } catch (const CLI::Success& success) {
    // --help and --version end well.
    std::ostringstream out;
    std::ostringstream err;
    // exit() writes the text to C++ streams and returns the code, while the environment holds C
    // FILE pointers. The two string streams catch the text so that it can be passed on.
    const int code = app_->exit(success, out, err);
    const std::string outText = out.str();
    const std::string errText = err.str();
    std::fwrite(outText.data(), 1, outText.size(), environment_.out);
    std::fwrite(errText.data(), 1, errText.size(), environment_.err);
    std::fflush(environment_.out);
    std::fflush(environment_.err);
    return code == 0 ? kDone : kUsage;
  } catch (const CLI::ParseError& error) {
    const std::string message = DescribeUsageError(*app_, error);
    SharedStreams streams(environment_.out, environment_.err, &outputFailure_);
    streams.PutErr("vantro-cli: " + message);
    if (json) {
      // These are the commands reached before the error: for "upload" with an unknown option the
      // record names upload. When the mistake came before any command the list is empty, and so is
      // the name, which is why back() is guarded.
      const std::vector<CLI::App*> parsed = app_->get_subcommands();
      streams.PutOut(JsonObject(std::nullopt, parsed.empty() ? "" : parsed.back()->get_name(),
                                kUsage, message, 0.0, std::nullopt, std::string("failed")));
    }
    return kUsage;
  }
  if (help_->parsed())
    return ShowHelp();
  if (completion_->parsed()) {
    // The script is made from the definitions themselves, so the app must be completely defined at
    // this point.
    const std::string script = BashCompletion(*app_);
    std::fwrite(script.data(), 1, script.size(), environment_.out);
    // A buffered fwrite can succeed although nothing has reached the file or pipe yet; the flush
    // brings such a failure to light, and the command then ends with 1.
    return std::fflush(environment_.out) == 0 ? kDone : kFailed;
  }
  if (info_->parsed()) {
    SharedStreams streams(environment_.out, environment_.err, &outputFailure_);
    OutputSink sink(streams, OutputModes{options_.quiet, options_.json});
    return RunInfo(options_, sink, environment_.in, info_);
  }
  return Execute();
}

// Explains the program, or the command named in helpTopic_. The name is looked up directly under
// the app, so it must be an outer command. An unknown one ends with kUsage and, when ClosestName
// finds one, a suggestion.
int Program::ShowHelp() {
  const CLI::App* topic = app_.get();
  if (!helpTopic_.empty()) {
    try {
      // CLI11 throws OptionNotFound for a name it does not have and does not return null, so topic
      // stays valid on every path that goes on.
      topic = app_->get_subcommand(helpTopic_);
    } catch (const CLI::OptionNotFound&) {
      std::vector<std::string> names;
      for (const CLI::App* each : app_->get_subcommands({}))
        names.push_back(each->get_name());
      const auto closest = ClosestName(helpTopic_, names);
      // The null pointer says that the mistake belongs to no command; compare Execute, which
      // passes job_ to the same function.
      WriteLine(
          environment_.err,
          "vantro-cli: " + UsageMessage("unknown command '" + helpTopic_ + "'" +
                                            (closest ? "; did you mean '" + *closest + "'?" : ""),
                                        nullptr));
      return kUsage;
    }
  }
  // CLI::App::help would give the help of the command parsed: help's own.
  const std::string help = app_->get_formatter()->make_help(
      topic, topic == app_.get() ? "vantro-cli" : "vantro-cli " + helpTopic_,
      CLI::AppFormatMode::Normal);
  std::fwrite(help.data(), 1, help.size(), environment_.out);
  std::fflush(environment_.out);
  return kDone;
}

// Sets up what the command writes through, then takes the three steps: BuildRequest, OpenRun and
// Dispatch. Either of the first two can end the run with a status, so Dispatch is reached only
// with a plan that has passed both. A job check branches off before them, as it works from the job
// file.
int Program::Execute() {
  const OutputModes modes{options_.quiet, options_.json};
  // read's OUT "-": standard output carries the file, everything else goes to standard error.
  bool dataOut = false;
  for (const auto& [subcommand, kind] : commands_)
    dataOut = dataOut || (kind == CommandKind::Read && subcommand->parsed());
  // The kind alone does not decide: "read -" sends data to standard output, but "upload -" reads
  // from standard input and leaves standard output free for its log lines.
  dataOut = dataOut && IsStandardStream(options_.file);
  SharedStreams streams(dataOut ? environment_.err : environment_.out, environment_.err,
                        &outputFailure_);
  // The choice may carry an error instead of being reported on the spot, because the sink that
  // reports it is built only afterwards. The job branch and BuildRequest each take it from here.
  const ProgressChoice progress = ChooseProgressForm(options_.progress, environment_.errIsTerminal,
                                                     options_.all, options_.json, options_.quiet);
  progress_ = progress.form;
  // With --all this sink draws no progress, though progress_ keeps the form chosen: the devices
  // work at the same time, and one bar cannot stand for all of them.
  OutputSink sink(streams, modes, std::nullopt, options_.all ? ProgressForm::None : progress.form,
                  environment_.clock, environment_.terminalWidth);
  if (job_->parsed()) {
    if (progress.error)
      return EarlyFailure(sink, "job", kUsage, UsageMessage(*progress.error, job_));
    return RunJobCheck(sink, options_.jobFile, job_);
  }
  auto built = BuildRequest(sink, progress.error);
  // The variant holds a status when the request was refused, else the plan. The status has to be
  // asked for first, since std::get throws when the other alternative is held.
  if (const int* status = std::get_if<int>(&built))
    return *status;
  // A reference into built, which must therefore live until Dispatch has returned.
  RunPlan& plan = std::get<RunPlan>(built);
  if (const std::optional<int> status = OpenRun(plan, sink))
    return *status;
  return Dispatch(plan, streams, sink);
}

int RunCli(int argc, const char* const* argv, CliEnvironment& environment) {
  Program program(environment);
  // Output that could not be written has its status from Run. A trace that could not be
  // written fails the run too, once the command has ended.
  const int status = program.Run(argc, argv);
  // The larger status wins: a failed trace turns 0 into 1 but leaves a 3 as it is. The cast gives
  // std::max two arguments of one type.
  return program.traceFailed() ? std::max(status, static_cast<int>(kFailed)) : status;
}

}  // namespace vantro::cli
