/*
 * Turns the station's events and the operator's actions into what the window shows, and decides
 * when a job may start and when the window may close. OpenJob has to leave no problem behind
 * before Start sets the run going. A board's events then update the tile of its place, and
 * StationEnded or Refused ends the run. Tiles, tally and header are kept here and reach the window
 * through the port. The count of flashing boards holds back closing until it is zero.
 */
#include "ui/station_handlers.h"

#include <cstdio>
#include <filesystem>
#include <variant>

#include "core/chip.h"

namespace vantro {
namespace {

// Text of nothing but blanks gives "", which Scan ignores. For " A7\r\n" first is 1 and last is 2,
// so two characters from index 1 remain: "A7".
std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return std::string();
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The first line of a message, as a tile shows it.
std::string OneLine(const std::string& text) {
  const auto end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

std::string PhaseText(Phase phase) {
  switch (phase) {
    case Phase::Write:
      return "writing";
    case Phase::Verify:
      return "verifying";
    case Phase::Read:
      return "reading";
    case Phase::Erase:
      return "erasing";
  }
  return "flashing";
}

// A target that names no known chip is shown as the job wrote it, so the header still tells what
// was asked for.
std::string TargetText(const StationJob& job) {
  if (!job.target)
    return "auto";
  const std::optional<Chip> chip = ChipOfNumber(*job.target);
  return chip ? ChipName(*chip) : *job.target;
}

}  // namespace

StationHandlers::StationHandlers(StationPort& port, Clock clock)
    : port_(port), clock_(std::move(clock)), host_(HostName()) {
  // With no job there is already a problem to show, which keeps the button disabled. The port gets
  // its first header from inside this constructor, so it must be ready to take one by then.
  problem_ = "no job open";
  ShowHeader();
}

bool StationHandlers::OpenJob(const std::string& path) {
  if (running_)
    return false;  // the job in force stays until its station has ended
  // Dropped before the new file is read: if reading fails, nothing of the previous job can be
  // started or shown.
  job_.reset();
  serials_.reset();
  firmwareSha256_.clear();
  auto read = ReadJobFile(path);
  if (const auto* fault = std::get_if<JobFault>(&read)) {
    problem_ = path + ": " + fault->Text();
    ShowHeader();
    return false;
  }
  job_ = std::get<StationJob>(std::move(read));
  const JobFirmware firmware = CheckJobFirmware(*job_);
  firmwareSha256_ = firmware.sha256;
  // The job stays open when its firmware does not match, so that the header can still name it; a
  // problem that is not empty is what blocks Start.
  problem_ = firmware.state == JobFirmware::State::Matches ? std::string() : firmware.message;
  if (problem_.empty() && job_->serialPlan) {
    if (job_->serialFile) {
      auto numbers = SerialNumbers::WithFile(*job_->serialPlan, *job_->serialFile);
      if (auto* error = std::get_if<std::string>(&numbers))
        problem_ = *error;
      else
        serials_ = std::make_unique<SerialNumbers>(std::move(std::get<SerialNumbers>(numbers)));
    } else {
      serials_ = std::make_unique<SerialNumbers>(*job_->serialPlan);
    }
  }
  ShowHeader();
  return problem_.empty();
}

bool StationHandlers::Start() {
  if (running_ || !job_)
    return false;
  // Starting needs a clean check now, not only when the job was opened.
  const JobFirmware firmware = CheckJobFirmware(*job_);
  // A mismatch found here stays in problem_ and disables the button until a job is opened again.
  if (firmware.state != JobFirmware::State::Matches) {
    problem_ = firmware.message;
    ShowHeader();
    return false;
  }
  if (!problem_.empty())
    return false;
  // Each run begins with the stop flag down, no old refusal and an empty tally; started_ is the
  // zero point for the hourly rate.
  stop_ = false;
  refusal_.clear();
  running_ = true;
  stopping_ = false;
  started_ = clock_();
  tally_ = Tally{};
  ShowHeader();
  return true;
}

void StationHandlers::Stop() {
  if (!running_)
    return;
  stop_ = true;
  // running_ stays true until StationEnded or Refused, so no other job can be opened and no second
  // run begun while boards finish.
  stopping_ = true;
  ShowHeader();
}

void StationHandlers::StationEnded() {
  running_ = false;
  stopping_ = false;
  ShowHeader();
  // With a count of 50, a run that ends with 50 or more passed closes the window; one stopped at
  // 49 leaves it open unless closing was asked for.
  const bool counted = count_ && tally_.ok >= *count_;
  if ((closeWhenDone_ || counted) && inProgress_ == 0)
    port_.Close();
}

void StationHandlers::Refused(const std::string& reason) {
  running_ = false;
  stopping_ = false;
  // Kept apart from problem_, which Start checks: the reason is shown, yet the same job can be
  // started again.
  refusal_ = reason;
  ShowHeader();
}

void StationHandlers::SetOperator(const std::string& text) {
  operator_ = Trimmed(text);
}

void StationHandlers::ChooseTile(const std::string& place) {
  chosenTile_ = place;
}

void StationHandlers::Scan(const std::string& text) {
  const std::string label = Trimmed(text);
  if (label.empty())
    return;
  const auto chosen = tiles_.find(chosenTile_);
  // A chosen tile whose board is no longer flashing does not take the label; it then goes to the
  // next board, and the choice stays.
  if (chosen != tiles_.end() && chosen->second.state == TileState::Flashing) {
    chosen->second.label = label;
    // The choice serves one scan, so the following label goes to the next board again.
    chosenTile_.clear();
    Show(chosen->second);
    return;
  }
  nextLabel_ = label;
  ShowHeader();
}

void StationHandlers::BoardStarted(const std::string& place) {
  TileView& tile = tiles_[place];
  tile.place = place;
  tile.state = TileState::Flashing;
  tile.word = "FLASHING";
  tile.detail = "starting";
  tile.nextStep = "leave it in place";
  tile.percent = 0;
  // Assigned even when empty, so a board never inherits the label of the one before it at this
  // place. Clearing nextLabel_ then gives a scan to one board only.
  tile.label = nextLabel_;
  nextLabel_.clear();
  ++inProgress_;
  Show(tile);
  ShowHeader();
}

void StationHandlers::BoardProgress(const std::string& place, Phase phase, int percent) {
  const auto found = tiles_.find(place);
  // Progress that comes in after the board has ended is dropped, so it cannot overwrite PASS or
  // FAIL.
  if (found == tiles_.end() || found->second.state != TileState::Flashing)
    return;
  TileView& tile = found->second;
  tile.percent = percent;
  tile.detail = PhaseText(phase) + " " + std::to_string(percent) + " %";
  Show(tile);
}

void StationHandlers::BoardEnded(const std::string& place, const BoardReport& report) {
  TileView& tile = tiles_[place];
  tile.place = place;
  tile.percent = -1;
  // Tested before the state is overwritten below. A board that ends without having been started,
  // on a tile that is not flashing, leaves the count alone.
  if (tile.state == TileState::Flashing && inProgress_ > 0)
    --inProgress_;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", report.seconds);
  switch (report.result) {
    case BoardResult::Ok:
      ++tally_.ok;
      tile.state = TileState::Pass;
      tile.word = "PASS";
      tile.detail = (report.serial ? SerialText(*report.serial) + "  " : std::string()) + seconds;
      tile.nextStep = "unplug it";
      break;
    case BoardResult::Failed:
      ++tally_.failed;
      tile.state = TileState::Fail;
      tile.word = "FAIL";
      tile.detail = OneLine(report.message);
      tile.nextStep = report.boardAtFault ? "unplug and set aside" : "unplug and retry";
      break;
    case BoardResult::Skipped:
      ++tally_.skipped;
      tile.state = TileState::Skipped;
      tile.word = "SKIPPED";
      tile.detail = "runs application firmware";
      tile.nextStep = "unplug it";
      break;
  }
  Show(tile);
  ShowHeader();
  if (closeWhenDone_ && inProgress_ == 0)
    port_.Close();
}

RecordContext StationHandlers::ContextFor(const std::string& place) const {
  RecordContext context;
  context.host = host_;
  if (job_) {
    context.jobName = job_->name;
    context.jobSha256 = job_->sha256;
    context.station = job_->station;
    context.lot = job_->lot;
  }
  if (!operator_.empty())
    context.operatorName = operator_;
  // The label is looked up at the time of the call, so one scanned while the board was being
  // flashed is included.
  const auto tile = tiles_.find(place);
  if (tile != tiles_.end() && !tile->second.label.empty())
    context.label = tile->second.label;
  return context;
}

bool StationHandlers::CloseRequested() {
  if (inProgress_ == 0)
    return true;
  if (!port_.AskToStopAndClose(inProgress_))
    return false;
  closeWhenDone_ = true;
  Stop();
  // Even a yes gives false: the window stays open for now, and port_.Close() is called once no
  // board is in progress.
  return false;
}

const TileView* StationHandlers::Tile(const std::string& place) const {
  const auto found = tiles_.find(place);
  return found == tiles_.end() ? nullptr : &found->second;
}

std::string StationHandlers::TallyText() const {
  // Before the first Start started_ holds no real time, so the rate is 0. Only passed boards count
  // towards it: 30 ok after half an hour give 60.0.
  const double hours = running_ || tally_.ok + tally_.failed > 0
                           ? std::chrono::duration<double>(clock_() - started_).count() / 3600
                           : 0;
  char perHour[64];
  std::snprintf(perHour, sizeof perHour, "%.1f",
                hours > 0 ? static_cast<double>(tally_.ok) / hours : 0.0);
  return std::to_string(tally_.ok) + " ok, " + std::to_string(tally_.failed) + " failed; " +
         perHour + " boards per hour";
}

void StationHandlers::ShowHeader() {
  HeaderView header;
  if (job_) {
    header.job = job_->name;
    header.firmware =
        std::filesystem::path(job_->firmware).filename().string() + "  " +
        (firmwareSha256_.empty() ? std::string("(missing)") : firmwareSha256_.substr(0, 8));
    header.target = TargetText(*job_);
    if (serials_) {
      const std::optional<std::uint32_t> next = serials_->Next();
      if (!next) {
        header.serialsLeft = "no serial number left";
      } else {
        // Counts the next number itself as well. With the next number 12 below the last and a step
        // of 5, 12 / 5 + 1 gives 3: the numbers at 12, 7 and 2 below the last.
        const std::uint64_t left = (kLastSerialNumber - *next) / serials_->plan().step + 1;
        header.serialsLeft = SerialText(*next) + " on, " + std::to_string(left) + " left";
      }
    }
  }
  header.tally = TallyText();
  header.nextLabel = nextLabel_;
  header.problem = problem_.empty() ? refusal_ : problem_;
  header.button = stopping_ ? "Stopping" : running_ ? "Stop" : "Start";
  // While running the button is Stop and stays enabled; while stopping it is disabled, as a second
  // press would add nothing.
  header.buttonEnabled = stopping_ ? false : running_ || (job_ && problem_.empty());
  port_.ShowHeader(header);
}

}  // namespace vantro
