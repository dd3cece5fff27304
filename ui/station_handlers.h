// The station window's handlers without Qt: the job that is open and whether it may start, the
// tiles' states as boards arrive, go through their phases and end, the tally, the operator's
// name and the labels scanned for the next boards, and the stop at a safe point that closing
// the window asks for. The window calls them on its own thread (the station's events are
// handed over to it there) and shows what they hand to the port; nothing here changes the job.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "operations/reporter.h"
#include "station/board_log.h"
#include "station/job.h"
#include "station/serial_numbers.h"
#include "station/station_book.h"
#include "ui/station_port.h"

namespace vantro {

// What came of one board, as its work tells the window.
struct BoardReport {
  BoardResult result = BoardResult::Ok;
  int status = 0;
  std::string message;  // one line: why it failed
  std::optional<std::uint32_t> serial;
  double seconds = 0;
  // The board itself is at fault (its flash does not take the image after every attempt, the
  // chip is another one): it is set aside, not tried again.
  bool boardAtFault = false;
};

class StationHandlers {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit StationHandlers(StationPort& port, Clock clock = std::chrono::steady_clock::now);

  // Opens the job file: the header names it, and Start is offered when it checks clean (the
  // job is complete and its firmware is the file it names); otherwise the header says why not.
  bool OpenJob(const std::string& path);
  const std::optional<StationJob>& job() const { return job_; }
  // The job's serial numbers (none without "serial"): the station's boards take theirs here.
  SerialNumbers* serials() { return serials_.get(); }

  // Start: checks the job again (a firmware changed since it was opened is refused) and
  // starts; false when it does not check clean. Stop: no further board is started, the boards
  // in progress end at their safe point; the button says "Stopping" until they have.
  bool Start();
  void Stop();
  bool running() const { return running_; }
  bool stopping() const { return stopping_; }
  // --count: the station starts no further board once this many have passed (those in
  // progress counted), and the window closes when the station has ended with them passed.
  void SetCount(std::optional<std::size_t> count) { count_ = count; }
  const std::optional<std::size_t>& count() const { return count_; }
  // The station's flag for its boards: set by Stop.
  const std::atomic<bool>& stopFlag() const { return stop_; }

  // The operator field: a name or a badge, in every record from now on ("" for none).
  void SetOperator(const std::string& text);
  // The scan field's Enter: the text (blanks around it dropped) is the label of the next board
  // to arrive (a second scan before it arrives replaces the first), or, with a tile chosen
  // whose board is being flashed, of that board.
  void Scan(const std::string& text);
  // Chooses the tile that the next scan labels ("" for none: the next board).
  void ChooseTile(const std::string& place);

  // The station's events, on the window's thread.
  void BoardStarted(const std::string& place);
  void BoardProgress(const std::string& place, Phase phase, int percent);
  void BoardEnded(const std::string& place, const BoardReport& report);
  // The station has ended (stopped, or nothing more to start).
  void StationEnded();
  // The station did not start after Start (the file could not be read or loaded, the log
  // cannot be opened): the header says why, and Start is offered again.
  void Refused(const std::string& reason);

  // What the board at the place writes into its record beside itself.
  RecordContext ContextFor(const std::string& place) const;

  // Closing the window: true when it may close now; while boards are in progress it asks, and
  // on a yes stops and closes once the last of them has reached its safe point.
  bool CloseRequested();

  std::size_t BoardsInProgress() const { return inProgress_; }
  const Tally& tally() const { return tally_; }
  const TileView* Tile(const std::string& place) const;

 private:
  void ShowHeader();
  void Show(const TileView& tile) { port_.ShowTile(tile); }
  std::string TallyText() const;

  StationPort& port_;
  Clock clock_;
  std::optional<StationJob> job_;
  std::string problem_;
  std::string refusal_;  // why the last Start did not get the station going
  std::string firmwareSha256_;
  std::unique_ptr<SerialNumbers> serials_;
  std::atomic<bool> stop_{false};
  bool running_ = false;
  bool stopping_ = false;
  bool closeWhenDone_ = false;
  std::optional<std::size_t> count_;
  std::chrono::steady_clock::time_point started_{};
  std::string operator_;
  std::string nextLabel_;  // for the next board to arrive ("" for none); a new scan replaces it
  std::string chosenTile_;
  std::map<std::string, TileView> tiles_;
  std::size_t inProgress_ = 0;
  Tally tally_;
  std::string host_;
};

}  // namespace vantro
