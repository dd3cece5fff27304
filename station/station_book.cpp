#include "station/station_book.h"

#include <algorithm>
#include <cstdio>

namespace vantro {

StationBook::StationBook(StationSettings settings, DeviceDuration start)
    : settings_(settings), start_(start) {}

bool StationBook::Starting() const {
  if (stopped_)
    return false;
  return !settings_.count || tally_.ok + working_ < *settings_.count;
}

bool StationBook::Ended() const {
  if (working_ != 0)
    return false;
  return stopped_ || (settings_.count && tally_.ok >= *settings_.count);
}

std::vector<std::string> StationBook::Observe(DeviceDuration now,
                                              const std::vector<std::string>& present) {
  const std::set<std::string> here(present.begin(), present.end());
  for (const std::string& place : present)
    places_.try_emplace(place);
  std::vector<std::string> start;
  for (auto& [name, place] : places_) {
    const bool occupied = here.count(name) != 0;
    switch (place.state) {
      case PlaceState::Working:
        // The board's own session follows it through its resets and hand-over; the place's
        // emptiness is only noted, for when the work's end is counted (which may come after
        // the operator has already swapped the board).
        if (occupied && place.emptySince) {
          place.lastEmpty = EmptySpan{*place.emptySince, now};
          place.emptySince.reset();
        } else if (!occupied && !place.emptySince) {
          place.emptySince = now;
        }
        break;
      case PlaceState::Done: {
        if (place.returnUntil && now <= *place.returnUntil) {
          if (occupied && settings_.checkReturningBoards && Starting()) {
            // The board the station reset, or another put in its place: a check tells.
            place.returnUntil.reset();
            place.emptySince.reset();
            place.lastEmpty.reset();
            place.state = PlaceState::Working;
            place.checking = true;
            ++working_;
            start.push_back(name);
            break;
          }
          // The board the station reset may come back: whatever appears is that board, and
          // from then on only an empty place makes room for the next one.
          if (occupied) {
            place.returnUntil.reset();
            place.emptySince.reset();
          } else if (!place.emptySince) {
            place.emptySince = now;
          }
          break;
        }
        place.returnUntil.reset();
        if (!place.emptySince) {
          if (occupied)
            break;
          place.emptySince = now;
        }
        // Empty for long enough since its work ended, seen now or only at this end of it.
        const DeviceDuration from = std::max(*place.emptySince, place.workEnded);
        if (now - from >= settings_.emptyBeforeRearm) {
          place.state = PlaceState::Armed;
          place.emptySince.reset();
        } else if (occupied) {
          place.emptySince.reset();  // put back (or swapped) too soon: the same board
        }
        break;
      }
      case PlaceState::Armed:
        break;
    }
    if (place.state == PlaceState::Armed && occupied && Starting()) {
      place.state = PlaceState::Working;
      ++place.started;
      ++working_;
      start.push_back(name);
    }
  }
  return start;
}

void StationBook::EndWork(Place& entry, DeviceDuration now, bool resetAtEnd) {
  entry.state = PlaceState::Done;
  entry.checking = false;
  entry.workEnded = now;
  entry.returnUntil.reset();
  if (resetAtEnd)
    entry.returnUntil = now + settings_.wait;
  // Taken away for long enough after the work ended, and a new board put in, before the end
  // was counted: the place is ready for that board.
  if (!entry.emptySince && entry.lastEmpty && !resetAtEnd &&
      entry.lastEmpty->to - std::max(entry.lastEmpty->from, now) >= settings_.emptyBeforeRearm)
    entry.state = PlaceState::Armed;
  entry.lastEmpty.reset();
  --working_;
}

void StationBook::Finished(const std::string& place, DeviceDuration now, const BoardEnd& end) {
  const auto found = places_.find(place);
  if (found == places_.end() || found->second.state != PlaceState::Working)
    return;
  EndWork(found->second, now, end.resetAtEnd);
  switch (end.result) {
    case BoardResult::Ok:
      ++tally_.ok;
      failuresInARow_ = 0;
      break;
    case BoardResult::Failed:
      ++tally_.failed;
      status_ = std::max(status_, end.status);
      ++failuresInARow_;
      if (settings_.stopAfterFailures != 0 && failuresInARow_ >= settings_.stopAfterFailures &&
          !stoppedByFailures_) {
        stoppedByFailures_ = true;
        StopStarting(1);
      }
      break;
    case BoardResult::Skipped:
      ++tally_.skipped;
      break;
  }
}

bool StationBook::Checking(const std::string& place) const {
  const auto found = places_.find(place);
  return found != places_.end() && found->second.state == PlaceState::Working &&
         found->second.checking;
}

void StationBook::Returned(const std::string& place, DeviceDuration now) {
  const auto found = places_.find(place);
  if (found == places_.end() || found->second.state != PlaceState::Working)
    return;
  EndWork(found->second, now, false);
}

void StationBook::NewBoard(const std::string& place) {
  const auto found = places_.find(place);
  if (found == places_.end() || !found->second.checking)
    return;
  found->second.checking = false;
  ++found->second.started;
}

void StationBook::StopStarting(int status) {
  stopped_ = true;
  status_ = std::max(status_, status);
}

PlaceState StationBook::StateOf(const std::string& place) const {
  const auto found = places_.find(place);
  return found == places_.end() ? PlaceState::Armed : found->second.state;
}

std::size_t StationBook::BoardsStartedAt(const std::string& place) const {
  const auto found = places_.find(place);
  return found == places_.end() ? 0 : found->second.started;
}

std::string StationBook::TallyLine(DeviceDuration now) const {
  const double hours = std::chrono::duration<double, std::ratio<3600>>(now - start_).count();
  const double perHour = hours > 0 ? static_cast<double>(tally_.ok) / hours : 0.0;
  char text[160];
  std::snprintf(text, sizeof text, "%zu ok, %zu failed, %zu skipped; %.1f boards per hour",
                tally_.ok, tally_.failed, tally_.skipped, perHour);
  return text;
}

int StationBook::ExitStatus() const {
  return status_;
}

}  // namespace vantro
