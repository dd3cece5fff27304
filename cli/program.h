// vantro-cli's program as its steps share it: what the command line asks for (RunPlan) and the
// Program that parses it (cli_app.cpp), builds the request (run_request.cpp), opens what the run
// needs (run_open.cpp) and dispatches it (dispatch.cpp).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/backend.h"
#include "cli/cli_environment.h"
#include "cli/command_line.h"
#include "cli/output_sink.h"
#include "station/board_log.h"
#include "station/board_run.h"
#include "station/job.h"
#include "station/serial_numbers.h"

namespace vantro::cli {

// "vantro-cli 3.5": --version, and the program a trace names.
std::string VersionText();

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

// What came of one device in a run over all of them.
struct DeviceResult {
  CommandOutcome outcome;
  double seconds = 0;
  std::vector<std::string> warnings;
};

class Program {
 public:
  explicit Program(CliEnvironment& environment);
  ~Program();
  bool traceFailed() const { return traceFailed_; }
  int Run(int argc, const char* const* argv);

 private:
  int RunAndFinishBackend(int argc, const char* const* argv);
  // The status of a command that was stopped at a safe point: 128 + the signal, 141 for a
  // closed output, 1 for an output that cannot be written, else 130.
  int StopStatus() const;
  int ParseAndExecute(int argc, const char* const* argv);
  // The program's options (which may stand before or after the command), then the commands.
  void Define();
  void DefineOptions();
  int ShowHelp();
  int Execute();
  // The three steps of a command: the plan from the checked options (or the status of a
  // refusal, told), what the run needs opened (backend, serial file, log, trace), the run.
  std::variant<RunPlan, int> BuildRequest(OutputSink& sink,
                                          const std::optional<std::string>& progressError);
  std::optional<int> OpenRun(RunPlan& plan, OutputSink& sink);
  int Dispatch(RunPlan& plan, SharedStreams& streams, OutputSink& sink);
  // The pieces of BuildRequest: the command parsed, as a plan whose request names its kind;
  // --emulated and what goes with it; upload's and verify's file, read once. Each gives the
  // status of a refusal, told.
  // watchCommandGiven: watch's command on each board was given (not with --job).
  RunPlan ParsedCommand(bool& watchCommandGiven) const;
  std::optional<int> TakeEmulated(RunPlan& plan, OutputSink& sink) const;
  std::optional<int> LoadFirmware(RunPlan& plan, OutputSink& sink,
                                  const std::optional<StationJob>& job) const;
  int RunWatchPlan(const RunPlan& plan, SharedStreams& streams, OutputSink& sink);
  int RunOnOne(const RunPlan& plan, OutputSink& sink);
  // The command on every device at once, one session and one thread per device.
  int RunOnAll(Backend& backend, const std::vector<std::string>& places, const RunPlan& plan,
               SharedStreams& streams, OutputSink& sink);
  // Once every device has ended: each one's summary line, JSON object and log record (shared:
  // the request that each device ran, but for read's file); the run's status.
  int SumUpAll(const std::vector<std::string>& places, const std::vector<DeviceResult>& results,
               const RunPlan& plan, const CommandRequest& shared, SharedStreams& streams,
               OutputSink& sink);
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
  std::unique_ptr<CLI::App> app_;         // the definitions (cli_app.cpp)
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

}  // namespace vantro::cli
