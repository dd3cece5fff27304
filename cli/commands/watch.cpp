// watch: the flashing station. Waits for boards and runs upload, verify or read (with that
// command's options) on each as soon as it appears, each on a thread and a session of its
// own; the operator takes a board away when its line says so and plugs in the next. The
// station itself (places, threads, stop, tally) is RunFlashingStation in station/; this
// file gives it the station's work on one board (station/board_work.h) with the terminal's
// reporter, and shows what came of it.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/exit_status.h"
#include "cli/json.h"
#include "cli/terminal_reporter.h"
#include "station/board_work.h"
#include "station/flashing_station.h"
#include "station/serial_numbers.h"

namespace vantro::cli {
namespace {

// The vendor and product ID of the boards the station waits for, the same pair that list names as
// 04D8:FF0B.
constexpr const char* kDeviceId = "vid_04d8&pid_ff0b";

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

}  // namespace

// The switch has no default, so a compiler can point out a kind added later without a name. The
// return after it serves only values outside the enumeration.
std::string CommandName(CommandKind kind) {
  switch (kind) {
    case CommandKind::Detect:
      return "detect";
    case CommandKind::Upload:
      return "upload";
    case CommandKind::Verify:
      return "verify";
    case CommandKind::Read:
      return "read";
    case CommandKind::Erase:
      return "erase";
    case CommandKind::Reset:
      return "reset";
    case CommandKind::Activate:
      return "activate";
  }
  return "detect";
}

CLI::App* DefineWatch(CLI::App& program, CommandLine& line) {
  CLI::App* watch = AddCommand(
      program, "watch",
      "a flashing station: wait for boards and run upload, verify or read (with its options) "
      "on each as soon as its bootloader appears, several at once, each on a thread of its "
      "own; a board is worked on once, and its place takes the next board after it has been "
      "empty for a second; Ctrl+C (or SIGTERM, SIGHUP) ends the station once every board has "
      "reached a safe point");
  RequireCommands(*watch, 0, 1);
  line.jobOption = AddOption(*watch, "--job", line.job,
                             "run the station's job FILE (NAME.vantro-job): an upload "
                             "station whose firmware, its SHA-256, options and log the "
                             "job fixes; no command and no option that the job sets")
                       .TypeName("FILE");
  AddOption(*watch, "--operator", line.operatorName,
            "the operator's name or badge, in every board's record")
      .TypeName("TEXT");
  AddOption(*watch, "--label", line.label, "a label for every board's record").TypeName("TEXT");
  line.jobSetOptions.push_back(
      AddOption(*watch, "--station", line.station, "the station's name, in every board's record")
          .TypeName("TEXT"));
  line.jobSetOptions.push_back(
      AddOption(*watch, "--lot", line.lot, "the lot, in every board's record").TypeName("TEXT"));
  Fallthrough(*watch);
  CLI::Option* activate =
      AddFlag(*watch, "--activate", line.activate,
              "hand a board that runs application firmware over to its bootloader first "
              "(without it such a board is reported and skipped)");
  AddOption(*watch, "--count", line.count,
            "start no further board once N (1 to 1000000) have succeeded or are in "
            "progress; end when they are done")
      .Transform(NumberFrom("--count", 1, kMostBoards))
      .TypeName("N");
  line.jobSetOptions.push_back(activate);
  line.jobSetOptions.push_back(
      AddOption(*watch, "--stop-after-failures", line.stopAfterFailures,
                "end the station once N boards in a row have failed (status 1, or a failed "
                "board's higher one); 0, the default: never")
          .Transform(NumberFrom("--stop-after-failures", 0, kMostBoards))
          .TypeName("N"));
  AddFlag(*watch, "--bell", line.bell,
          "ring the terminal bell once for a good board, three times for a failed one");
  line.jobSetOptions.push_back(AddWaitOption(*watch, line));
  line.watchCommands.push_back({DefineUpload(*watch, line), CommandKind::Upload});
  line.watchCommands.push_back({DefineVerify(*watch, line), CommandKind::Verify});
  line.watchCommands.push_back({DefineRead(*watch, line), CommandKind::Read});
  return watch;
}

namespace {

// Upload and verify: the file, loaded once for every board into the request that each board's
// work starts from. The status when it cannot be, after the object that says why.
std::optional<int> LoadTheFileOnce(const WatchRun& run, const std::string& command,
                                   CommandRequest& shared) {
  TerminalReporter reporter(
      run.sink, [](std::chrono::milliseconds) {}, run.stop);
  auto loaded = LoadStationImage(run.request, run.backend.library(), reporter);
  if (const Failure* failure = std::get_if<Failure>(&loaded)) {
    run.sink.Json(JsonObject(std::nullopt, command, failure->status, failure->message, 0.0,
                             std::nullopt, std::nullopt, run.sink.warnings()));
    return failure->status;
  }
  shared.loaded = std::get<std::shared_ptr<const LoadedImage>>(loaded);
  return std::nullopt;
}

// Told once, when a board's start first finds the file changed.
void TellWhenTheFileChanged(const WatchRun& run, const CommandRequest& shared) {
  if (shared.firmware && shared.firmware->ChangeFirstSeen()) {
    run.sink.Notice(run.request.file +
                    " changed on disk; this station keeps flashing the file as it was loaded at "
                    "its start");
  }
}

StationBus StationBusOf(Backend& backend) {
  return StationBus{backend.library(), kDeviceId,
                    [&backend](const std::string& place) { return backend.LibraryAt(place); },
                    backend.StationClock(),
                    [&backend](const std::string& place) {
                      return backend.DeviceTime(place).value_or(backend.StationClock().Now());
                    }};
}

StationOptions StationOptionsOf(const WatchRun& run) {
  const CommandRequest& request = run.request;
  StationOptions options;
  options.settings.wait = request.wait;
  if (run.count > 0)
    options.settings.count = run.count;
  if (!run.onlyPlace.empty())
    options.onlyPlace = run.onlyPlace;
  options.settings.stopAfterFailures = run.stopAfterFailures;
  if (request.kind == CommandKind::Upload && request.resetAfter) {
    options.returningBoard = [&run](StationBoard& board) {
      // What the probe reports goes nowhere but the errors.
      OutputSink quiet(run.streams, OutputModes{true, true}, board.place);
      TerminalReporter reporter(
          quiet,
          [&](std::chrono::milliseconds duration) { run.backend.Wait(board.place, duration); },
          board.stop, board.place);
      return IsTheBoardReset(board, reporter);
    };
  }
  return options;
}

// --bell: once for a good board, three times for a failed one; boards that end at once ring
// one after the other.
class StationBell {
 public:
  explicit StationBell(const WatchRun& run) : run_(run) {}
  void Ring(int times) {
    if (!run_.bell)
      return;
    const std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i)
      std::fputc('\a', run_.bellStream);
    std::fflush(run_.bellStream);
  }

 private:
  const WatchRun& run_;
  std::mutex mutex_;
};

// The board's line (none under --json) and its bell; what came of it for its object: "ok",
// "skipped" or "failed".
const char* ShowTheBoardsEnd(const WatchRun& run, OutputModes modes, const std::string& place,
                             const CommandOutcome& outcome, double seconds, StationBell& bell) {
  const std::string serial = outcome.serial ? SerialText(*outcome.serial) + " " : "";
  if (outcome.skipped) {
    if (!modes.json)
      run.streams.PutOut("[" + place + "] skipped, application firmware: unplug it");
    return "skipped";
  }
  if (outcome.status == kDone) {
    if (!modes.json) {
      const std::string only =
          outcome.onlyBlocks ? ", only " + std::to_string(*outcome.onlyBlocks) + " blocks" : "";
      run.streams.PutOut("[" + place + "] " + serial + "ok" + only + " (" + Seconds(seconds) +
                         "): unplug it");
    }
    bell.Ring(1);
    return "ok";
  }
  if (!modes.json) {
    run.streams.PutOut("[" + place + "] " + serial + "failed, status " +
                       std::to_string(outcome.status) + ": " + outcome.message);
  }
  bell.Ring(3);
  return "failed";
}

// The work on each board: the command with the terminal's reporter, its line, its object and
// its record in the log (a log that cannot be written ends the station).
BoardWork WorkOnEachBoard(const WatchRun& run, const StationWork& work, const std::string& command,
                          StationBell& bell) {
  const OutputModes modes = run.sink.modes();
  return [&run, &work, &command, &bell, modes](StationBoard& board) -> BoardOutcome {
    Backend& backend = run.backend;
    TellWhenTheFileChanged(run, work.request);
    OutputSink sink(run.streams, modes, board.place);
    TerminalReporter reporter(
        sink, [&](std::chrono::milliseconds duration) { backend.Wait(board.place, duration); },
        board.stop, board.place);
    const auto start = run.clock();
    BoardDone done =
        WorkOnBoard(work, board, reporter, [&] { return backend.DeviceTime(board.place); });
    const double seconds = std::chrono::duration<double>(run.clock() - start).count();
    const CommandOutcome& outcome = done.outcome;
    const char* what = ShowTheBoardsEnd(run, modes, board.place, outcome, seconds, bell);
    const std::string object =
        JsonObject(board.place, command, outcome.status, outcome.message, seconds,
                   outcome.deviceTime, std::string(what), sink.warnings(), outcome.facts);
    run.sink.Json(object);
    if (const auto error = run.Log(object, done.request, outcome)) {
      sink.Error(*error);
      done.station.stopStation = true;
      done.station.stationStatus = kFailed;
    }
    return done.station;
  };
}

// What the station tells of itself: a board's arrival, the tally after each board, a failure
// at a place, the end after too many failures in a row.
StationEvents StationEventsOf(const WatchRun& run, const std::string& command) {
  const OutputModes modes = run.sink.modes();
  StationEvents events;
  events.started = [&run, modes, command](const std::string& place, std::size_t number) {
    if (!modes.json && !modes.quiet) {
      run.streams.PutOut("[" + place + "] board " + std::to_string(number) +
                         " arrived: " + command);
    }
  };
  events.ended = [&run, modes](const std::string&, const BoardEnd&, const std::string& tally) {
    if (!modes.json)
      run.streams.PutOut(tally);
  };
  events.failure = [&run](const std::string& place, const std::string& message) {
    run.streams.PutErr("[" + place + "] vantro-cli: " + message);
  };
  events.stoppedAfterFailures = [&run](std::size_t failures) {
    run.sink.Error(std::to_string(failures) +
                   " boards in a row failed: the station starts no further board "
                   "(--stop-after-failures " +
                   std::to_string(failures) + ")");
  };
  return events;
}

}  // namespace

int RunWatch(const WatchRun& run) {
  const CommandRequest& request = run.request;
  const OutputModes modes = run.sink.modes();
  const std::string command = CommandName(request.kind);

  StationWork work;
  work.request = request;
  work.activate = run.activate;
  work.interruptStatus = [&run] { return run.InterruptStatus(); };
  if (request.kind == CommandKind::Upload || request.kind == CommandKind::Verify) {
    if (const std::optional<int> status = LoadTheFileOnce(run, command, work.request))
      return *status;
  }
  StationBus bus = StationBusOf(run.backend);
  const StationOptions options = StationOptionsOf(run);
  StationBell bell(run);
  const BoardWork boardWork = WorkOnEachBoard(run, work, command, bell);
  const StationEvents events = StationEventsOf(run, command);

  if (!modes.json && !modes.quiet) {
    run.streams.PutOut("waiting for boards" +
                       (run.onlyPlace.empty() ? std::string() : " at " + run.onlyPlace) +
                       "; Ctrl+C ends the station");
  }
  const StationResult result = RunFlashingStation(bus, options, boardWork, events, *run.stop);
  if (!modes.json)
    run.streams.PutOut("station ended: " + result.tallyLine);
  return result.exitStatus;
}

}  // namespace vantro::cli
