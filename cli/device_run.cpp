/*
 * Joins the station's board run to a terminal reporter; the reporter's base class stands first in
 * the class, so it is built before BoardRun, which is handed it. The wait holds the backend by
 * reference, so the backend must outlive the run.
 */
#include "cli/device_run.h"

namespace vantro::cli {

DeviceRun::DeviceRun(Backend& backend, UsbLibrary& library, const std::string& place,
                     const CommandRequest& request, OutputSink& sink, const std::atomic<bool>* stop)
    : TerminalReporterOfRun{TerminalReporter(
          sink,
          [&backend, place](std::chrono::milliseconds duration) { backend.Wait(place, duration); },
          stop, place)},
      BoardRun(library, place, request, terminalReporter),
      backend_(backend) {}

CommandOutcome DeviceRun::Run(Failure (*command)(DeviceRun& run)) {
  return RunOnBoard(
      *this, [this, command](BoardRun&) { return command(*this); },
      [this] { return backend_.DeviceTime(place()); });
}

}  // namespace vantro::cli
