// The command of a request on one device: its run, chosen by its kind, over DeviceRun's steps.
#include "cli/commands/commands.h"

namespace vantro::cli {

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
  return run.Run([](DeviceRun& each) { return RunCommand(each.request().kind, each); });
}

}  // namespace vantro::cli
