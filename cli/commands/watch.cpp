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

constexpr const char* kDeviceId = "vid_04d8&pid_ff0b";

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

}  // namespace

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

int RunWatch(const WatchRun& run) {
  Backend& backend = run.backend;
  const CommandRequest& request = run.request;
  const OutputModes modes = run.sink.modes();
  const std::string command = CommandName(request.kind);

  StationWork work;
  work.request = request;
  work.activate = run.activate;
  work.interruptStatus = [&run] { return run.InterruptStatus(); };
  CommandRequest& shared = work.request;
  if (request.kind == CommandKind::Upload || request.kind == CommandKind::Verify) {
    TerminalReporter reporter(
        run.sink, [](std::chrono::milliseconds) {}, run.stop);
    auto loaded = LoadStationImage(request, backend.library(), reporter);
    if (const Failure* failure = std::get_if<Failure>(&loaded)) {
      run.sink.Json(JsonObject(std::nullopt, command, failure->status, failure->message, 0.0,
                               std::nullopt, std::nullopt, run.sink.warnings()));
      return failure->status;
    }
    shared.loaded = std::get<std::shared_ptr<const LoadedImage>>(loaded);
  }
  // Told once, when a board's start first finds the file changed.
  auto fileChanged = [&] {
    if (shared.firmware && shared.firmware->ChangeFirstSeen()) {
      run.sink.Notice(request.file +
                      " changed on disk; this station keeps flashing the file as it was loaded at "
                      "its start");
    }
  };

  StationBus bus{backend.library(), kDeviceId,
                 [&](const std::string& place) { return backend.LibraryAt(place); },
                 backend.StationClock(),
                 [&](const std::string& place) {
                   return backend.DeviceTime(place).value_or(backend.StationClock().Now());
                 }};
  StationOptions options;
  options.settings.wait = request.wait;
  if (run.count > 0)
    options.settings.count = run.count;
  if (!run.onlyPlace.empty())
    options.onlyPlace = run.onlyPlace;
  options.settings.stopAfterFailures = run.stopAfterFailures;
  if (request.kind == CommandKind::Upload && request.resetAfter) {
    options.returningBoard = [&](StationBoard& board) {
      // What the probe reports goes nowhere but the errors.
      OutputSink quiet(run.streams, OutputModes{true, true}, board.place);
      TerminalReporter reporter(
          quiet, [&](std::chrono::milliseconds duration) { backend.Wait(board.place, duration); },
          board.stop, board.place);
      return IsTheBoardReset(board, reporter);
    };
  }

  std::mutex bellMutex;
  auto ring = [&](int times) {
    if (!run.bell)
      return;
    const std::lock_guard lock(bellMutex);
    for (int i = 0; i < times; ++i)
      std::fputc('\a', run.bellStream);
    std::fflush(run.bellStream);
  };

  BoardWork boardWork = [&](StationBoard& board) -> BoardOutcome {
    fileChanged();
    OutputSink sink(run.streams, modes, board.place);
    TerminalReporter reporter(
        sink, [&](std::chrono::milliseconds duration) { backend.Wait(board.place, duration); },
        board.stop, board.place);
    const auto start = run.clock();
    BoardDone done =
        WorkOnBoard(work, board, reporter, [&] { return backend.DeviceTime(board.place); });
    const double seconds = std::chrono::duration<double>(run.clock() - start).count();
    const CommandOutcome& outcome = done.outcome;

    const std::string serial = outcome.serial ? SerialText(*outcome.serial) + " " : "";
    const char* what = "ok";
    if (outcome.skipped) {
      what = "skipped";
      if (!modes.json)
        run.streams.PutOut("[" + board.place + "] skipped, application firmware: unplug it");
    } else if (outcome.status == kDone) {
      if (!modes.json) {
        const std::string only =
            outcome.onlyBlocks ? ", only " + std::to_string(*outcome.onlyBlocks) + " blocks" : "";
        run.streams.PutOut("[" + board.place + "] " + serial + "ok" + only + " (" +
                           Seconds(seconds) + "): unplug it");
      }
      ring(1);
    } else {
      what = "failed";
      if (!modes.json) {
        run.streams.PutOut("[" + board.place + "] " + serial + "failed, status " +
                           std::to_string(outcome.status) + ": " + outcome.message);
      }
      ring(3);
    }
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

  StationEvents events;
  events.started = [&](const std::string& place, std::size_t number) {
    if (!modes.json && !modes.quiet) {
      run.streams.PutOut("[" + place + "] board " + std::to_string(number) +
                         " arrived: " + command);
    }
  };
  events.ended = [&](const std::string&, const BoardEnd&, const std::string& tally) {
    if (!modes.json)
      run.streams.PutOut(tally);
  };
  events.failure = [&](const std::string& place, const std::string& message) {
    run.streams.PutErr("[" + place + "] vantro-cli: " + message);
  };
  events.stoppedAfterFailures = [&](std::size_t failures) {
    run.sink.Error(std::to_string(failures) +
                   " boards in a row failed: the station starts no further board "
                   "(--stop-after-failures " +
                   std::to_string(failures) + ")");
  };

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
