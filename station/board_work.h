// What a station does with each board, for any front end (vantro-cli watch, a station's
// window): the file loaded once at the start, the work on one board as the station counts it,
// the check of a board that the station reset, and the board's record in the log. The front
// end keeps its own lines, its reporter and the board's object for the log.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "operations/reporter.h"
#include "station/board_log.h"
#include "station/board_run.h"
#include "station/flashing_station.h"

namespace vantro {

// Loads the file once, at the station's start, with the load's lines, and refuses there what
// would fail every board: a file that does not load, that does not fit the area of the
// request's target (or of the largest chip), a serial number's place that the file occupies.
// The image, or the failure (reported already). library: any library (no board is talked to).
std::variant<std::shared_ptr<const LoadedImage>, Failure> LoadStationImage(
    const CommandRequest& request, UsbLibrary& library, BoardReporter& reporter);

// The work a station does on each board.
struct StationWork {
  // upload, verify or read, with the image loaded once (LoadStationImage) for upload and verify
  CommandRequest request;
  // Hand a board that runs application firmware over to its bootloader first; without it such
  // a board is skipped.
  bool activate = false;
  // The status of a board stopped at its safe point (130 when not set).
  std::function<int()> interruptStatus;
};

// What came of one board.
struct BoardDone {
  CommandOutcome outcome;
  // The board's own request: its read's file is the one the read made (for its record).
  CommandRequest request;
  // What the station counts; a front end may stop the station too (a log that cannot be
  // written).
  BoardOutcome station;
};

// The work on the board (the library's operation has ended when it returns); boardTime, when
// set, gives the board's device time.
BoardDone WorkOnBoard(const StationWork& work, StationBoard& board, BoardReporter& reporter,
                      const BoardTime& boardTime = {});

// After the station reset a board at the place: whether the device there now is that board. It
// is when it answers as application firmware (which answers nothing but the version and the
// hand-over, so its flash cannot be read), or as the bootloader with the first 16 bytes and
// the serial number that the station wrote; any other bytes make it a new board. A device
// that does not answer at all is left alone as the board that was reset. The reporter shows
// what the probe reports.
bool IsTheBoardReset(StationBoard& board, Reporter& reporter);

// Appends the record of one board's run to the log (none: nothing is kept): the board's
// object (its --json object), the request it ran, what came of it, and who and what worked on
// it. The error text when the record could not be written.
std::optional<std::string> LogBoard(BoardLog* log, const std::string& object,
                                    const CommandRequest& request, const CommandOutcome& outcome,
                                    const RecordContext& context);

}  // namespace vantro
