// Dispatching a run by its form: list, the station, or the command on one device or on all of
// them, with each device's JSON object, log record and summary.
#include <algorithm>
#include <thread>

#include "cli/cli_app.h"
#include "cli/commands/commands.h"
#include "cli/device_choice.h"
#include "cli/exit_status.h"
#include "cli/json.h"
#include "cli/program.h"
#include "operations/device_places.h"
#include "station/board_commands.h"
#include "station/board_log.h"
#include "station/board_work.h"
#include "station/serial_numbers.h"

namespace vantro::cli {
namespace {

// The conversion to seconds in floating point keeps the fraction: 4.256 s of device time prints as
// "4.26 s".
std::string DeviceTimeText(DeviceDuration deviceTime) {
  char text[96];
  std::snprintf(text, sizeof text, "device time: %.2f s (what a real chip would take)",
                std::chrono::duration<double>(deviceTime).count());
  return text;
}

constexpr const char* kFreshEmulatedChipHint =
    "hint: an emulated chip is new (blank, in its bootloader) at every start; keep it between "
    "commands with --emulated-state DIR";

// The summary line of a device: "PLACE: ok (8.3 s)", "PLACE: failed, status N: MESSAGE",
// "PLACE: skipped, application firmware".
std::string SummaryLine(const std::string& place, const DeviceResult& result) {
  // Tested before the status, because a skipped device ends with kDone and would otherwise be
  // summed up as ok.
  if (result.outcome.skipped)
    return place + ": skipped, application firmware";
  if (result.outcome.status != kDone) {
    return place + ": failed, status " + std::to_string(result.outcome.status) + ": " +
           result.outcome.message;
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", result.seconds);
  return place + ": ok (" + seconds + ")";
}

}  // namespace

// List and Watch return from the switch; OneDevice leaves it and covers both a single device and
// --all. With --all an empty bus is answered here, since SumUpAll would otherwise report that no
// device answers with its bootloader.
int Program::Dispatch(RunPlan& plan, SharedStreams& streams, OutputSink& sink) {
  Backend& backend = *backend_;
  switch (plan.form) {
    case RunPlan::Form::List:
      return RunList(backend, sink, environment_.clock,
                     plan.request.serial
                         ? std::optional<std::uint32_t>(plan.request.serial->address)
                         : std::nullopt);
    case RunPlan::Form::Watch:
      return RunWatchPlan(plan, streams, sink);
    case RunPlan::Form::OneDevice:
      break;
  }
  if (options_.all) {
    const std::vector<std::string> places = AttachedPlaces(backend.library());
    if (places.empty())
      return EarlyFailure(sink, plan.name, kNoDevice, NoDeviceMessage(false));
    return RunOnAll(backend, places, plan, streams, sink);
  }
  return RunOnOne(plan, sink);
}

// Fills the station's run from the options and hands over callbacks that use this Program, so it
// must live until RunWatch returns.
int Program::RunWatchPlan(const RunPlan& plan, SharedStreams& streams, OutputSink& sink) {
  // Ctrl+C, SIGTERM and SIGHUP are the station's normal end.
  environment_.signalEndsNormally = true;
  watching_ = true;
  WatchRun run{*backend_, plan.request, streams, sink, stop_};
  // An empty place stands for --device not given.
  run.onlyPlace = Given(deviceOption_) ? options_.device : std::string();
  run.count = options_.count;
  run.stopAfterFailures = options_.stopAfterFailures;
  run.activate = options_.activate;
  run.bell = options_.bell;
  run.bellStream = environment_.err;
  run.clock = environment_.clock;
  // A callback rather than a value: the status is worked out when the station asks for it, not
  // before the run has begun.
  run.interruptStatus = [this] { return StopStatus(); };
  run.log = [this](const std::string& object, const CommandRequest& own,
                   const CommandOutcome& outcome) {
    return LogBoard(log_.get(), object, own, outcome, context_);
  };
  return RunWatch(run);
}

// Adds remarks for emulated chips alone; a real device or a skipped one gets none. RunOnAll calls
// this from several threads at once, each with its own sink, so it must change nothing in the
// Program.
void Program::Remarks(const RunPlan& plan, const CommandOutcome& outcome, OutputSink& sink) const {
  if (!plan.emulated || outcome.skipped)
    return;
  // Device time passes only with packets: a command that sent no flash packet says nothing of
  // it (a detection's exchanges are no time worth telling).
  if (outcome.flashSent && outcome.deviceTime && outcome.deviceTime->count() > 0)
    sink.Remark(DeviceTimeText(*outcome.deviceTime));
  // A verification that sent flash packets and failed may simply have met a blank chip, so the
  // hint is given when no state directory keeps the chip between commands.
  if (plan.request.kind == CommandKind::Verify && outcome.status == kFailed && outcome.flashSent &&
      !plan.emulated->stateDirectory)
    sink.Remark(kFreshEmulatedChipHint);
}

// Settles which device is meant, runs the command on it, then writes the remarks, the JSON object
// and the log record in that order. A --device value that parses as a serial number is first
// turned into a place; any other value goes to ChooseDevice as it stands.
int Program::RunOnOne(const RunPlan& plan, OutputSink& sink) {
  Backend& backend = *backend_;
  std::optional<std::string> named =
      Given(deviceOption_) ? std::optional(options_.device) : std::nullopt;
  if (const auto bySerial = named ? ParseSerialDevice(*named) : std::nullopt) {
    // The board that holds the number, whichever place it is at.
    const std::vector<std::string> places = AttachedPlaces(backend.library());
    std::vector<std::string> holding;
    for (const std::string& each : places) {
      // The search goes on after a match, so that a number held by two boards is noticed instead
      // of the first board being taken.
      if (SerialAtPlace(backend, sink.streams(), each, bySerial->first) == bySerial->second)
        holding.push_back(each);
    }
    const std::string what = SerialText(bySerial->second) + " at " + HexAddress(bySerial->first);
    if (holding.empty()) {
      return EarlyFailure(sink, plan.name, kNoDevice,
                          "no board holds serial number " + what +
                              (places.empty() ? std::string(" (none attached)")
                                              : " (attached: " + JoinPlaces(places) + ")"));
    }
    if (holding.size() > 1) {
      return Usage(sink, plan, plan.name,
                   JoinPlaces(holding) + " all hold serial number " + what +
                       ": choose one with --device PLACE");
    }
    // From here on the serial number is an ordinary place. ChooseDevice lists the bus again, so a
    // board unplugged since the search is reported as no device at that place.
    named = holding.front();
  }
  auto chosen = ChooseDevice(backend, named);
  if (const Failure* refusal = std::get_if<Failure>(&chosen)) {
    if (refusal->status == kUsage)
      return Usage(sink, plan, plan.name, refusal->message);
    return EarlyFailure(sink, plan.name, refusal->status, refusal->message);
  }
  // A reference into chosen, which owns the library and so must stay alive until the command has
  // ended.
  const ChosenDevice& device = std::get<ChosenDevice>(chosen);
  const std::string& place = device.place;

  const auto start = environment_.clock();
  const CommandOutcome outcome =
      RunDeviceCommand(backend, *device.library, place, plan.request, sink, stop_);
  const double seconds = std::chrono::duration<double>(environment_.clock() - start).count();
  Remarks(plan, outcome, sink);
  // Built after the command and its remarks, so that the warnings the sink gathered on the way are
  // in the object.
  const std::string object =
      JsonObject(place, plan.name, outcome.status, outcome.message, seconds, outcome.deviceTime,
                 std::nullopt, sink.warnings(), outcome.facts);
  sink.Json(object);
  if (const auto error = LogBoard(log_.get(), object, plan.request, outcome, context_)) {
    sink.Error(*error);
    // A log that cannot be written turns a success into kFailed, while a higher status of the
    // command itself is kept.
    return std::max(outcome.status, static_cast<int>(kFailed));
  }
  return outcome.status;
}

// Runs the command on all places side by side, one thread per place, and sums up once they have
// all ended. Libraries, results and places share one index.
int Program::RunOnAll(Backend& backend, const std::vector<std::string>& places, const RunPlan& plan,
                      SharedStreams& streams, OutputSink& sink) {
  const OutputModes modes{options_.quiet, options_.json};
  const CommandRequest& request = plan.request;
  CommandRequest shared = request;
  const CommandKind kind = request.kind;
  // These four need the bootloader, so a device running application firmware is passed over
  // without an error. Detect, reset and activate also work on such a device and are not told to
  // skip it.
  shared.skipApplication = kind == CommandKind::Upload || kind == CommandKind::Verify ||
                           kind == CommandKind::Read || kind == CommandKind::Erase;

  // Each session's library is made here, before any session starts.
  std::vector<std::unique_ptr<UsbLibrary>> libraries;
  for (const std::string& place : places)
    libraries.push_back(backend.LibraryAt(place));
  // Given its full size before the first thread starts: the elements never move, and each thread
  // writes its own one, so no lock is needed.
  std::vector<DeviceResult> results(places.size());
  std::vector<std::thread> threads;
  for (std::size_t index = 0; index < places.size(); ++index) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before this function returns.
    threads.emplace_back([&, index] {
      const std::string& place = places[index];
      OutputSink deviceSink(streams, modes, place, progress_, environment_.clock);
      CommandRequest own = shared;
      // Each device reads into a file of its own; with one shared name the threads would replace
      // each other's result.
      if (kind == CommandKind::Read)
        own.file = FileForPlace(request.file, place);
      const auto start = environment_.clock();
      DeviceResult& result = results[index];
      // An exception that left the thread's function would end the whole program, so it becomes
      // this device's outcome instead.
      try {
        result.outcome =
            RunDeviceCommand(backend, *libraries[index], place, own, deviceSink, stop_);
      } catch (const std::exception& failure) {
        // One device's failure is its own: the others carry on.
        deviceSink.Error(failure.what());
        result.outcome = CommandOutcome{kFailed, failure.what(), false, std::nullopt};
      }
      result.seconds = std::chrono::duration<double>(environment_.clock() - start).count();
      Remarks(plan, result.outcome, deviceSink);
      // Copied out now, because the device's sink is gone once the thread's function ends.
      result.warnings = deviceSink.warnings();
    });
  }
  // The results may be read only after these joins.
  for (std::thread& thread : threads)
    thread.join();

  return SumUpAll(places, results, plan, shared, streams, sink);
}

// Runs on the calling thread after the joins, so summaries, objects and log records come in the
// order of places, whichever device finished first.
int Program::SumUpAll(const std::vector<std::string>& places,
                      const std::vector<DeviceResult>& results, const RunPlan& plan,
                      const CommandRequest& shared, SharedStreams& streams, OutputSink& sink) {
  const CommandRequest& request = plan.request;
  const std::string& command = plan.name;
  const CommandKind kind = request.kind;
  int status = kDone;
  bool workedOn = false;
  for (std::size_t index = 0; index < places.size(); ++index) {
    const DeviceResult& result = results[index];
    if (!result.outcome.skipped) {
      workedOn = true;
      // The highest status becomes the run's: one device ok and another ending with status 3 give
      // 3.
      status = std::max(status, result.outcome.status);
    }
    // The summary is the run's result: written with --quiet too, replaced by the objects with
    // --json.
    if (!options_.json)
      streams.PutOut(SummaryLine(places[index], result));
    const char* what =
        result.outcome.skipped ? "skipped" : (result.outcome.status == kDone ? "ok" : "failed");
    const std::string object = JsonObject(
        places[index], command, result.outcome.status, result.outcome.message, result.seconds,
        result.outcome.deviceTime, std::string(what), result.warnings, result.outcome.facts);
    sink.Json(object);
    // Rebuilt in the same way as in the device's thread, so that the log record of a read goes
    // with the file made for that place.
    CommandRequest own = shared;
    if (kind == CommandKind::Read)
      own.file = FileForPlace(request.file, places[index]);
    if (const auto error = LogBoard(log_.get(), object, own, result.outcome, context_)) {
      sink.Error(*error);
      status = std::max(status, static_cast<int>(kFailed));
    }
  }
  // Reached when all devices were skipped: nothing was worked on, so the run ends with kNoDevice
  // although no single device failed.
  if (!workedOn) {
    sink.Error("no device answers with its bootloader");
    return kNoDevice;
  }
  return status;
}

}  // namespace vantro::cli
