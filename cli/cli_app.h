// vantro-cli: the terminal front end. Parses the command line, picks the backend, chooses the
// device by its place and runs the command on it; the exit status says how it went.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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

// The backend by the options: libusb, or the emulated device.
std::unique_ptr<Backend> OpenDefaultBackend(const std::optional<EmulatedChoice>& emulated);

// The file that read writes for the device at the place, with --all: the place before the
// extension, "backup.hex" -> "backup-1-4.2.hex".
std::string FileForPlace(const std::string& file, const std::string& place);

int RunCli(int argc, const char* const* argv, CliEnvironment& environment);

}  // namespace vantro::cli
