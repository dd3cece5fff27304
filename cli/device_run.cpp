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

// The phases of a command with the bytes an exchange carries in each: an upload erases a
// 64-byte block and writes it in four packets of 16 bytes, then reads it back 16 at a time.
std::vector<PlannedPhase> PlanOf(CommandKind kind) {
  switch (kind) {
    case CommandKind::Upload:
      return {{"erasing and writing", 64.0 / 5}, {"verifying", 16}};
    case CommandKind::Verify:
      return {{"verifying", 16}};
    case CommandKind::Read:
      return {{"reading", 16}};
    case CommandKind::Erase:
      return {{"erasing", 64}};
    default:
      return {};
  }
}

CommandOutcome DeviceRun::Run() {
  terminalReporter.Announce(PlanOf(request().kind));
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
