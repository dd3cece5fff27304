// What vantro-cli runs in: its standard streams, the stop that signals set, the backend and the
// clock. main.cpp hands in the process's; tests and benches hand in their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "cli/backend.h"
#include "cli/progress_display.h"

namespace vantro::cli {

struct CliEnvironment {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  int in = 0;  // standard input's descriptor: FILE "-"
  bool errIsTerminal = false;
  // Set by Ctrl+C, SIGTERM and SIGHUP: the running command stops at its next safe point. The
  // program sets it too when its output can no longer be written (it then ends with status 1).
  std::atomic<bool>* stop = nullptr;
  // The first of those signals that arrived (0: none): a board of a station stopped by it
  // counts 128 + its number.
  std::atomic<int>* signal = nullptr;
  // Set by the program when the signal was the normal end of the command (watch): the status
  // it returns then stands.
  bool signalEndsNormally = false;
  // The backend for a run: libusb, or for --emulated the emulated device it describes. Tests
  // hand in devices of their own.
  std::function<std::unique_ptr<Backend>(const std::optional<EmulatedChoice>& emulated)>
      openBackend;
  ProgressDisplay::Clock clock = std::chrono::steady_clock::now;
  // The width of the terminal on standard error, read at every redraw of the progress bar;
  // by default TIOCGWINSZ, else COLUMNS.
  std::function<std::size_t()> terminalWidth;
};

}  // namespace vantro::cli
