// The statuses of a board's work and of vantro-cli's exit, one per kind of outcome, so that a
// script (or a station's window) can act on them. vantro-cli's --help and the man page list the
// same table.
#pragma once

namespace vantro {

enum ExitStatus : int {
  kDone = 0,
  kFailed = 1,          // the operation failed: differences, a failed transfer, a refused target
  kUsage = 2,           // the command line is wrong, or it must name one of several devices
  kNoDevice = 3,        // no device, an unknown place, or no bootloader where one is needed
  kFileRefused = 4,     // the HEX file is missing, unreadable, no regular file, or did not load
  kCannotOpen = 5,      // the device may not be opened (permission) or another program holds it
  kInterrupted = 130,   // Ctrl+C: stopped at a safe point, nothing unverified signed; SIGTERM
                        // and SIGHUP end the same way with 143 and 129 (128 + the signal)
  kOutputClosed = 141,  // standard output or error was closed (a pipe whose reader has gone):
                        // stopped at a safe point as for a signal, 128 + SIGPIPE, the status
                        // that a shell shows for a program that the closed pipe ended
};

}  // namespace vantro
