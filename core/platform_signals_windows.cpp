// The requests to stop on Windows: the console's control events, numbered as the POSIX signals
// are so that the status is the same on both (128 + the number). Ctrl+C is SIGINT's 2,
// Ctrl+Break SIGTERM's 15, the console closed (or the session ending) SIGHUP's 1. Windows calls
// the handler on a thread of its own for each event; the bookkeeping behind
// stop_requests::Arrived is lock-free, so the events may overlap.
#include <windows.h>

#include <chrono>

#include "core/platform_signals.h"
#include "core/platform_signals_layer.h"

namespace vantro {
namespace {

int NumberOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return kStopInterrupt;
    case CTRL_BREAK_EVENT:
      return kStopTerminate;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return kStopHangUp;
    default:
      return 0;
  }
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  const int number = NumberOf(event);
  if (number == 0)
    return FALSE;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  if (stop_requests::Arrived(number, now) == StopRequestEffect::End)
    ExitProcess(static_cast<UINT>(128 + number));
  // After a close, Windows ends the process as soon as this returns (and at the latest after
  // about 5 s): the handler waits, so that the main thread reaches its safe point and returns
  // from main, which ends the process with its own status.
  if (number == kStopHangUp)
    Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void stop_requests::TakeRequests() {
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void stop_requests::GiveBackRequests() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
}

// A write to a closed pipe fails on Windows without anything to turn off.
void KeepRunningWhenAPipeCloses() {}

}  // namespace vantro
