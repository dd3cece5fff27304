// watch: the flashing station. Waits for boards and runs upload, verify or read (with that
// command's options) on each as soon as it appears, each on a thread and a session of its
// own; the operator takes a board away when its line says so and plugs in the next. The
// station itself (places, threads, stop, tally) is RunFlashingStation in operations/; this
// file gives it the work on one board and shows what came of it.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "cli/commands/commands.h"
#include "cli/exit_status.h"
#include "cli/json.h"
#include "core/platform.h"
#include "operations/flashing_station.h"
#include "operations/serial_numbers.h"

namespace vantro::cli {
namespace {

constexpr const char* kDeviceId = "vid_04d8&pid_ff0b";

// "backup.hex" for the n-th board at place 1-4.2: "backup-1-4.2-3.hex", or the next number
// whose file does not exist yet: a station never writes over a file.
std::string FileForBoard(const std::string& file, const std::string& place, std::size_t number) {
  const std::filesystem::path path(file);
  const std::string extension = path.extension().string();
  for (std::size_t n = number;; ++n) {
    std::filesystem::path candidate = path;
    candidate.replace_filename(path.stem().string() + "-" + place + "-" + std::to_string(n) +
                               extension);
    if (!platform::NameExists(candidate.string()))
      return candidate.string();
  }
}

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
  CLI::App* watch = program.add_subcommand(
      "watch",
      "a flashing station: wait for boards and run upload, verify or read (with its options) "
      "on each as soon as its bootloader appears, several at once, each on a thread of its "
      "own; a board is worked on once, and its place takes the next board after it has been "
      "empty for a second; Ctrl+C (or SIGTERM, SIGHUP) ends the station once every board has "
      "reached a safe point");
  watch->require_subcommand(1, 1);
  watch->fallthrough();
  watch->add_flag("--activate", line.activate,
                  "hand a board that runs application firmware over to its bootloader first "
                  "(without it such a board is reported and skipped)");
  watch
      ->add_option("--count", line.count,
                   "start no further board once N have succeeded or are in progress; end when "
                   "they are done")
      ->check(CLI::PositiveNumber)
      ->type_name("N");
  watch->add_flag("--bell", line.bell,
                  "ring the terminal bell once for a good board, three times for a failed one");
  AddWaitOption(*watch, line);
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

  std::mutex bellMutex;
  auto ring = [&](int times) {
    if (!run.bell)
      return;
    const std::lock_guard lock(bellMutex);
    for (int i = 0; i < times; ++i)
      std::fputc('\a', run.bellStream);
    std::fflush(run.bellStream);
  };

  BoardWork work = [&](StationBoard& board) -> BoardOutcome {
    OutputSink sink(run.streams, modes, board.place);
    CommandRequest own = request;
    own.skipApplication = !run.activate;
    own.activateFirst = run.activate;
    if (request.kind == CommandKind::Read)
      own.file = FileForBoard(request.file, board.place, board.number);
    const auto start = run.clock();
    CommandOutcome outcome =
        RunDeviceCommand(backend, board.library, board.place, own, sink, board.stop);
    const double seconds = std::chrono::duration<double>(run.clock() - start).count();
    if (outcome.status == kInterrupted)
      outcome.status = run.InterruptStatus();

    BoardOutcome result;
    const std::string serial = outcome.serial ? SerialText(*outcome.serial) + " " : "";
    const char* what = "ok";
    if (outcome.skipped) {
      what = "skipped";
      result.end = BoardEnd{BoardResult::Skipped, kDone, false};
      if (!modes.json)
        run.streams.PutOut("[" + board.place + "] skipped, application firmware: unplug it");
    } else if (outcome.status == kDone) {
      result.end = BoardEnd{BoardResult::Ok, kDone, request.resetAfter};
      if (!modes.json) {
        run.streams.PutOut("[" + board.place + "] " + serial + "ok (" + Seconds(seconds) +
                           "): unplug it");
      }
      ring(1);
    } else {
      what = "failed";
      result.end = BoardEnd{BoardResult::Failed, outcome.status, false};
      if (!modes.json) {
        run.streams.PutOut("[" + board.place + "] " + serial + "failed, status " +
                           std::to_string(outcome.status) + ": " + outcome.message);
      }
      ring(3);
    }
    if (outcome.serialExhausted) {
      result.stopStation = true;
      result.stationStatus = kFailed;
    }
    const std::string object =
        JsonObject(board.place, command, outcome.status, outcome.message, seconds,
                   outcome.deviceTime, std::string(what), sink.warnings());
    run.sink.Json(object);
    if (const auto error = run.Log(object, own, outcome)) {
      sink.Error(*error);
      result.stopStation = true;
      result.stationStatus = kFailed;
    }
    return result;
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

  if (!modes.json && !modes.quiet) {
    run.streams.PutOut("waiting for boards" +
                       (run.onlyPlace.empty() ? std::string() : " at " + run.onlyPlace) +
                       "; Ctrl+C ends the station");
  }
  const StationResult result = RunFlashingStation(bus, options, work, events, *run.stop);
  if (!modes.json)
    run.streams.PutOut("station ended: " + result.tallyLine);
  return result.exitStatus;
}

}  // namespace vantro::cli
