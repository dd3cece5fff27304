// The flashing station's bookkeeping, apart from any device: which place is ready for a new
// board, which is being worked on, which waits for its board to be taken away; when to start
// no more boards; the tally and the exit status. The station feeds it what it sees on the bus
// and what came of each board, with the station's time; it answers where to start a board.
//
// A place's life: armed (a board that appears there is started at once) -> working (the
// board's own session runs; the place may empty and fill while the session resets or hands the
// board over) -> done (the work has ended; the board stays until the operator takes it) ->
// armed again once the place has been empty for at least a second with its work ended. A
// board that the station itself reset at the end of its work re-enumerates: until --wait has
// passed after that reset, the device that returns to the place is that same board.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/device_clock.h"

namespace vantro {

struct StationSettings {
  // How long a board that the station reset may take to return as the same board.
  std::chrono::milliseconds wait{5000};
  // Start no further board once the good ones and those in progress reach this many.
  std::optional<std::size_t> count;
  // How long a place must be empty, with its work ended, before a new board is taken there.
  DeviceDuration emptyBeforeRearm = std::chrono::seconds(1);
  // End the station once this many boards in a row have failed (in the order their ends were
  // counted; skipped boards neither count nor break the row); 0: never.
  std::size_t stopAfterFailures = 0;
  // A device that appears where the station reset a board is checked (see above).
  bool checkReturningBoards = false;
};

enum class BoardResult { Ok, Failed, Skipped };

// What came of one board.
struct BoardEnd {
  BoardResult result = BoardResult::Ok;
  int status = 0;  // its exit status: 0, or the failure's (130/143/129 when stopped by a signal)
  // The station reset the board at the end of its work: it leaves and returns by itself.
  bool resetAtEnd = false;
};

enum class PlaceState { Armed, Working, Done };

struct Tally {
  std::size_t ok = 0;
  std::size_t failed = 0;
  std::size_t skipped = 0;
};

class StationBook {
 public:
  explicit StationBook(StationSettings settings, DeviceDuration start = {});

  // What the bus shows at `now`: the places that hold a device. Returns the places where a
  // board (or a check, see Checking) is to be started now (each is then working). A place not
  // seen before is armed.
  std::vector<std::string> Observe(DeviceDuration now, const std::vector<std::string>& present);

  // The work started at the place is a check of a device that may be the board reset there.
  bool Checking(const std::string& place) const;
  // The check found the board that the station reset at `now`: the place is done, as after its
  // work, and nothing is counted.
  void Returned(const std::string& place, DeviceDuration now);
  // The check found a new board: it counts as started (BoardsStartedAt grows), and its work
  // follows.
  void NewBoard(const std::string& place);

  // The work on the board at the place has ended at `now` (the board's time, which may lie
  // before what Observe has been shown since).
  void Finished(const std::string& place, DeviceDuration now, const BoardEnd& end);

  // --stop-after-failures has ended the station: that many boards in a row failed.
  bool StoppedByFailures() const { return stoppedByFailures_; }

  // No board is to be started any more (a signal, or no serial number is left); `status`
  // counts into the exit status like a board's (0 for a signal: the boards' own statuses say
  // whether one was stopped).
  void StopStarting(int status = 0);

  // The station has ended: nothing is worked on, and no board will be started (stopped, or
  // --count reached).
  bool Ended() const;
  // Whether a board may be started now (not stopped, --count not reached).
  bool Starting() const;

  PlaceState StateOf(const std::string& place) const;
  // How many boards have been started at the place in this run (the N of a read's OUT-PLACE-N).
  std::size_t BoardsStartedAt(const std::string& place) const;
  std::size_t Working() const { return working_; }
  const Tally& tally() const { return tally_; }

  // "12 ok, 1 failed, 0 skipped; 30.2 boards per hour": good boards per hour since the start.
  std::string TallyLine(DeviceDuration now) const;

  // 0 when every board worked on succeeded (skipped ones aside), else the highest status of a
  // board (or of StopStarting).
  int ExitStatus() const;

 private:
  struct EmptySpan {
    DeviceDuration from;
    DeviceDuration to;
  };
  struct Place {
    PlaceState state = PlaceState::Armed;
    DeviceDuration workEnded{};
    std::optional<DeviceDuration> emptySince;
    std::optional<EmptySpan> lastEmpty;         // while working: the latest time it was empty
    std::optional<DeviceDuration> returnUntil;  // a reset board may come back until then
    std::size_t started = 0;
    bool checking = false;  // working on a check of the device (see Checking)
  };
  // Working -> done: the place's part of a work's end.
  void EndWork(Place& place, DeviceDuration now, bool resetAtEnd);

  StationSettings settings_;
  DeviceDuration start_;
  std::map<std::string, Place> places_;
  std::size_t working_ = 0;
  Tally tally_;
  bool stopped_ = false;
  int status_ = 0;
  std::size_t failuresInARow_ = 0;
  bool stoppedByFailures_ = false;
};

}  // namespace vantro
