// Opening what a run needs once its request is built: the serial numbers' file, the board log,
// the backend and the recording of its exchanges (-v, --trace).
#include "cli/cli_app.h"
#include "cli/exit_status.h"
#include "cli/json.h"
#include "cli/program.h"

namespace vantro::cli {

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

std::unique_ptr<Backend> OpenDefaultBackend(const std::optional<EmulatedChoice>& emulated) {
  if (emulated)
    return MakeEmulatedBackend(*emulated);
  return MakeLibusbBackend();
}

}  // namespace vantro::cli
