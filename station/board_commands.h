// The commands that a station runs on each board, over the shared steps of BoardRun: upload
// (with its serial number and its retries), verify and read. The terminal runs the same work
// for a single board.
#pragma once

#include <cstddef>
#include <string>

#include "station/board_run.h"

namespace vantro {

// upload: loads the file, erases and writes the application area, verifies and signs; with a
// serial plan the board's number goes into the image first (the same number for every
// attempt); a failed attempt is flashed again from the start while --retry allows; with
// --reset, the reset and the device found again.
Failure UploadBoard(BoardRun& run);

// verify: compares the application area with the file, writing nothing; with a serial plan
// the board's own number is no difference.
Failure VerifyBoard(BoardRun& run);

// read: the application area (or the request's range) into a HEX or binary file, which
// appears whole or not at all; with numberedFrom, at a name of its own that no other file had.
Failure ReadBoard(BoardRun& run);

// The file that read writes for the device at the place (vantro-cli --all): the place before
// the extension, "backup.hex" -> "backup-1-4.2.hex".
std::string FileForPlace(const std::string& file, const std::string& place);
// "backup.hex" for the n-th board at place 1-4.2: "backup-1-4.2-3.hex" (a station's read).
std::string NumberedFile(const std::string& file, const std::string& place, std::size_t n);

// The work of the request's command, one of the three above (detect for any other).
Failure RunBoardCommand(BoardRun& run);

}  // namespace vantro
