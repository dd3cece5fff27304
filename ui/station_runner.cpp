/*
 * Runs a job's station on a background thread and carries everything that happens there to the
 * window's thread as posted tasks. Start prepares what the boards share (checked firmware, loaded
 * image, open log) on the caller's thread, then launches Run, which drives RunFlashingStation and
 * has Work called for a board. Work reports progress through a TileReporter, writes the board's
 * record and posts its end. ContextFor goes the other way: a board's thread waits there for an
 * answer from the window's thread, so that thread has to keep handling its events while a station
 * runs, as Finish does through its pump.
 */
#include "ui/station_runner.h"

#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "core/chip.h"
#include "station/board_object.h"
#include "station/exit_status.h"

namespace vantro {
namespace {

// The device that the station looks for on the bus: the bootloader's (and its firmware's) USB
// identity.
constexpr const char* kStationDeviceId = "vid_04d8&pid_ff0b";

// A board's reports, for its tile: the phase and its gauge, handed to the window's thread when
// the percentage changes. A board's work asks nothing of the operator: a notice is the
// failure's, which the tile shows.
class TileReporter : public BoardReporter {
 public:
  TileReporter(StationRunner::Post& post, StationHandlers& handlers, StationSource& source,
               const StationBoard& board)
      : post_(post), handlers_(handlers), source_(source), place_(board.place), stop_(board.stop) {}

  void AppendLogLine(const std::string&) override {}
  void SetStatusText(int, const std::string&) override {}
  void ShowNotice(const std::string&) override {}
  void Progress(const TransferProgress& progress) override {
    // Drops a report that would change nothing on the tile: 40, 40, 41 percent within one phase
    // posts two tasks, not three. shownPhase_ starts empty, so the first report gets through
    // whatever its numbers.
    if (progress.phase == shownPhase_ && progress.percent == shownPercent_)
      return;
    shownPhase_ = progress.phase;
    shownPercent_ = progress.percent;
    // The task may run after this reporter has gone with its board, so it carries copies of the
    // place, phase and percentage. The handlers are bound by reference to the runner's object, not
    // to this reporter's member.
    post_([&handlers = handlers_, place = place_, phase = progress.phase,
           percent = progress.percent] { handlers.BoardProgress(place, phase, percent); });
  }
  void Finished() override {}
  void Failed(const TransferFailure&) override {}
  std::optional<std::string> ChooseFile(const OpenDialogSettings&) override { return std::nullopt; }
  void Wait(std::chrono::milliseconds duration) override { source_.wait(place_, duration); }
  // A board without a stop flag counts as never asked to stop.
  bool StopRequested() override { return stop_ != nullptr && stop_->load(); }
  void Result(const std::string&) override {}
  // Kept for the board's record, into which Work puts them once the work is over.
  void Warning(const std::string& text) override { warnings_.push_back(text); }
  void Error(const std::string&) override {}

  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  StationRunner::Post& post_;
  StationHandlers& handlers_;
  StationSource& source_;
  std::string place_;
  const std::atomic<bool>* stop_;
  std::optional<Phase> shownPhase_;
  int shownPercent_ = -1;
  std::vector<std::string> warnings_;
};

// What the station's load reports: nothing of it is shown but its failure.
class QuietReporter : public BoardReporter {
 public:
  void AppendLogLine(const std::string&) override {}
  void SetStatusText(int, const std::string&) override {}
  void ShowNotice(const std::string&) override {}
  void Progress(const TransferProgress&) override {}
  void Finished() override {}
  void Failed(const TransferFailure&) override {}
  std::optional<std::string> ChooseFile(const OpenDialogSettings&) override { return std::nullopt; }
  void Wait(std::chrono::milliseconds) override {}
  void Result(const std::string&) override {}
  void Warning(const std::string&) override {}
  void Error(const std::string&) override {}
};

// Compares the last four characters without regard to ASCII case: "BLINK.BIN" ends in ".BIN",
// becomes ".bin" and matches.
bool IsBinaryName(const std::string& file) {
  // Without this check a three-letter name would make size() - 4 wrap around, and substr would
  // throw.
  if (file.size() < 4)
    return false;
  std::string extension = file.substr(file.size() - 4);
  for (char& c : extension)
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return extension == ".bin";
}

}  // namespace

// Translates the job's options only. The firmware's bytes, the loaded image and the serial numbers
// in use are added by Start.
CommandRequest JobRequest(const StationJob& job) {
  CommandRequest request;
  request.kind = CommandKind::Upload;
  request.file = job.firmware;
  if (job.target) {
    // A number that ChipOfNumber doesn't know leaves the request's target at its default, as does
    // a job without a target.
    if (const std::optional<Chip> chip = ChipOfNumber(*job.target))
      request.target = TargetOfChip(*chip);
  }
  request.writeAll = job.writeAll;
  request.onlyUsed = job.onlyUsed;
  // Only 16 selects the short reads; any other size, or none, gives the longest.
  request.reads = job.readSize == 16 ? ReadLength::Short : ReadLength::Longest;
  request.resetAfter = job.reset;
  request.wait = job.wait;
  request.binary = IsBinaryName(job.firmware);
  request.serial = job.serialPlan;
  request.serialOverwrite = job.serialOverwrite;
  request.retries = job.retry;
  return request;
}

BoardReport ReportOf(const CommandOutcome& outcome, double seconds) {
  BoardReport report;
  // Skipped is tested first, so a skipped board reads as Skipped even when its status is kDone.
  report.result = outcome.skipped           ? BoardResult::Skipped
                  : outcome.status == kDone ? BoardResult::Ok
                                            : BoardResult::Failed;
  report.status = outcome.status;
  report.message = outcome.message;
  report.serial = outcome.serial;
  report.seconds = seconds;
  // Needs both kFailed and a flash that was sent. Another status that isn't kDone still shows as
  // Failed, but doesn't blame the board.
  report.boardAtFault = outcome.status == kFailed && outcome.flashSent;
  return report;
}

// Source and handlers are held by reference and used from the station's threads, so both must
// outlive the runner.
StationRunner::StationRunner(StationSource& source, StationHandlers& handlers, Post post)
    : source_(source), handlers_(handlers), post_(std::move(post)) {}

StationRunner::~StationRunner() {
  // The window finishes the station before it goes; this is the last resort, which shows
  // nothing more.
  finishing_ = true;
  // finishing_ has to be set before this join. The window's thread handles no events while it
  // waits here, so a board in ContextFor would otherwise never get its answer and the join would
  // never return.
  if (thread_.joinable())
    thread_.join();
}

std::optional<std::string> StationRunner::Start() {
  if (running_ || !handlers_.job() || !handlers_.running())
    return std::string("no job started");
  // An earlier station that has ended leaves its thread joinable, and assigning a new thread over
  // a joinable one terminates the program.
  if (thread_.joinable())
    thread_.join();
  // A copy, so the station keeps its own job whatever the handlers hold later.
  const StationJob job = *handlers_.job();
  auto work = std::make_shared<StationWork>();
  work->request = JobRequest(job);
  work->activate = job.activate;
  work->interruptStatus = [] { return 130; };
  CommandRequest& request = work->request;
  request.serials = handlers_.serials();

  // The steps below run in turn, each only if those before it succeeded. The log comes last, so a
  // job refused for its firmware or image never opens one.
  std::optional<std::string> refusal;
  // Read once: the bytes checked against the job are the bytes that every board gets.
  auto firmware = FirmwareFile::Read(job.firmware);
  if (auto* error = std::get_if<std::string>(&firmware)) {
    refusal = *error;
  } else {
    // Shared, because every board's work reads these same bytes through the one request.
    request.firmware = std::make_shared<FirmwareFile>(std::move(std::get<FirmwareFile>(firmware)));
    if (!SameSha256(request.firmware->sha256(), job.firmwareSha256)) {
      refusal = FirmwareMismatch(job.firmware, request.firmware->sha256(), job.firmwareSha256,
                                 "this job");
    }
  }
  if (!refusal) {
    QuietReporter reporter;
    // Loaded once here, with the result shared by all boards, so an image that cannot be loaded
    // refuses the job before a board is touched.
    auto loaded = LoadStationImage(request, source_.bus, reporter);
    if (const Failure* failure = std::get_if<Failure>(&loaded))
      refusal = failure->message;
    else
      request.loaded = std::get<std::shared_ptr<const LoadedImage>>(loaded);
  }
  if (!refusal) {
    auto opened = BoardLog::Open(job.log);
    if (auto* error = std::get_if<std::string>(&opened))
      refusal = *error;
    else
      log_ = std::move(std::get<std::unique_ptr<BoardLog>>(opened));
  }
  if (refusal) {
    handlers_.Refused(*refusal);
    return refusal;
  }
  // Set before the thread exists, because Run clears it at its end. Set afterwards, it could
  // overwrite the clearing of a very short station and leave Finish looping forever.
  running_ = true;
  // The lambda owns copies of the job and the work for as long as the thread runs. The count is
  // read here, still on the caller's thread.
  thread_ = std::thread([this, work, job, count = handlers_.count()] { Run(work, job, count); });
  return std::nullopt;
}

// Only waits: a caller that wants the station to end early sets the stop first. The pump must
// handle the window's events, because boards wait in ContextFor for tasks that run there.
void StationRunner::Finish(const std::function<void()>& pump) {
  while (running_)
    pump();
  if (thread_.joinable())
    thread_.join();
  // Run posts StationEnded after clearing running_, so the loop may end before that task arrives;
  // this last round delivers it.
  pump();
}

void StationRunner::Run(std::shared_ptr<const StationWork> work, const StationJob& job,
                        std::optional<std::size_t> count) {
  StationBus bus{source_.bus, kStationDeviceId, source_.libraryAt, source_.clock,
                 [this](const std::string& place) {
                   // A place without a device time of its own falls back to the station's clock.
                   return source_.deviceTime(place).value_or(source_.clock.Now());
                 }};
  StationOptions options;
  options.settings.wait = job.wait;
  options.settings.stopAfterFailures = job.stopAfterFailures;
  options.settings.count = count;
  // A board that was reset can turn up again at its place, so only jobs that reset need to tell a
  // returning board from a new one.
  if (job.reset) {
    options.returningBoard = [this](StationBoard& board) {
      QuietReporter reporter;
      return IsTheBoardReset(board, reporter);
    };
  }
  StationEvents events;
  events.started = [this](const std::string& place, std::size_t) {
    post_([this, place] { handlers_.BoardStarted(place); });
  };
  // Failures the station reports itself have no CommandOutcome, so one is made up here to take the
  // same path through ReportOf. No work was timed, hence 0 seconds.
  events.failure = [this](const std::string& place, const std::string& message) {
    CommandOutcome outcome;
    outcome.status = kFailed;
    outcome.message = message;
    post_([this, place, outcome] { handlers_.BoardEnded(place, ReportOf(outcome, 0)); });
  };
  BoardWork boardWork = [this, work](StationBoard& board) { return Work(*work, board); };
  RunFlashingStation(bus, options, boardWork, events, handlers_.stopFlag());
  // Closed while running_ is still true: Start turns away any call until then, so it cannot put a
  // new log here at the same moment.
  log_.reset();
  running_ = false;
  // Posted last, and tasks run in order, so the handlers hear of the station's end after the end
  // of its boards.
  post_([this] { handlers_.StationEnded(); });
}

// Runs one board from start to record. The result goes two ways: a report to the window for the
// tile, and the returned outcome to RunFlashingStation, which decides how the station goes on.
BoardOutcome StationRunner::Work(const StationWork& work, StationBoard& board) {
  TileReporter reporter(post_, handlers_, source_, board);
  const auto start = std::chrono::steady_clock::now();
  BoardDone done = WorkOnBoard(work, board, reporter,
                               [this, &board] { return source_.deviceTime(board.place); });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const CommandOutcome& outcome = done.outcome;
  const std::string what = outcome.skipped ? "skipped" : outcome.status == kDone ? "ok" : "failed";
  const std::string object =
      BoardObject(board.place, "upload", outcome.status, outcome.message, seconds,
                  outcome.deviceTime, what, reporter.warnings(), outcome.facts);
  // The record names who and what the window shows for this board now (its tile's label).
  const RecordContext context = ContextFor(board.place);
  BoardReport report = ReportOf(outcome, seconds);
  // A board that passed but whose record could not be written turns from Ok to Failed, with the
  // log's error as its message in place of its own.
  if (const auto error = LogBoard(log_.get(), object, done.request, outcome, context)) {
    // A board without its record is no good board: the station starts no further one.
    report.result = BoardResult::Failed;
    report.message = *error;
    done.station.stopStation = true;
    done.station.stationStatus = kFailed;
  }
  // Place and report are copied, since the board and this frame may be gone when the task runs.
  post_([this, place = board.place, report] { handlers_.BoardEnded(place, report); });
  return done.station;
}

RecordContext StationRunner::ContextFor(const std::string& place) {
  // Asked on the window's thread, after everything this board handed over before.
  auto promise = std::make_shared<std::promise<RecordContext>>();
  std::future<RecordContext> answer = promise->get_future();
  // The promise is shared because the task can outlive this call: after giving up below, a late
  // task still needs a promise to set.
  post_([this, place, promise] { promise->set_value(handlers_.ContextFor(place)); });
  // Waits in slices of 50 ms rather than without limit, so that finishing_ is noticed soon after
  // it is set.
  while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (finishing_) {
      // The window has gone without running its events: the job's part of the record.
      RecordContext context;
      context.host = HostName();
      return context;
    }
  }
  return answer.get();
}

}  // namespace vantro
