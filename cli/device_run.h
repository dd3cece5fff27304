// The work of one command on one device on a terminal: the board's work of station/ with the
// terminal's reporter, writing through one output sink, so that the same run can go on for
// several devices side by side, each with a sink of its own. Each command's own run is in
// cli/commands/ (upload, verify and read are the station's, station/board_commands.h).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "cli/backend.h"
#include "cli/json.h"
#include "cli/output_sink.h"
#include "cli/terminal_reporter.h"
#include "operations/session.h"
#include "station/board_run.h"

namespace vantro::cli {

// The terminal's reporter of one run, made before the run that reports through it.
struct TerminalReporterOfRun {
  TerminalReporter terminalReporter;
};

// One command's run on the device at the place: the board's work (station/board_run.h) with
// the terminal's reporter, whose sink the commands write their own lines to.
class DeviceRun : private TerminalReporterOfRun, public BoardRun {
 public:
  DeviceRun(Backend& backend, UsbLibrary& library, const std::string& place,
            const CommandRequest& request, OutputSink& sink, const std::atomic<bool>* stop);

  // Runs the command (a run of cli/commands/) over the board's steps; the library's operation
  // has ended when this returns.
  CommandOutcome Run(Failure (*command)(DeviceRun& run));

  OutputSink& sink() { return terminalReporter.sink(); }
  TerminalReporter& terminal() { return terminalReporter; }

 private:
  Backend& backend_;
};

// The text that asks the user to install the udev rule: the session's own notice, for paths
// that talk to the device without a session (list).
inline constexpr const char* kPermissionHint = kNoPermissionNotice;

}  // namespace vantro::cli
