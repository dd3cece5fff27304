#include "cli/device_run.h"

#include "cli/commands/commands.h"
#include "cli/exit_status.h"

namespace vantro::cli {

DeviceRun::DeviceRun(Backend& backend, UsbLibrary& library, const std::string& place,
                     const CommandRequest& request, OutputSink& sink, const std::atomic<bool>* stop)
    : TerminalReporterOfRun{TerminalReporter(
          sink,
          [&backend, place](std::chrono::milliseconds duration) { backend.Wait(place, duration); },
          stop, place)},
      BoardRun(library, place, request, terminalReporter),
      backend_(backend) {}

CommandOutcome DeviceRun::Run() {
  return RunOnBoard(
      *this, [this](BoardRun&) { return RunCommand(request().kind, *this); },
      [this] { return backend_.DeviceTime(place()); });
}

Failure RunCommand(CommandKind kind, DeviceRun& run) {
  for (const DeviceCommand& command : kDeviceCommands) {
    if (command.kind == kind)
      return command.run(run);
  }
  return RunDetect(run);
}

CommandOutcome RunDeviceCommand(Backend& backend, UsbLibrary& library, const std::string& place,
                                const CommandRequest& request, OutputSink& sink,
                                const std::atomic<bool>* stop) {
  DeviceRun run(backend, library, place, request, sink, stop);
  return run.Run();
}

}  // namespace vantro::cli
