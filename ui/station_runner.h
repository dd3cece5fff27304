// The station of the window: the job's station (station/'s RunFlashingStation over WorkOnBoard,
// as vantro-cli watch runs it) on a thread of its own, its boards on theirs, and what happens
// on them handed to the window's thread, where the handlers show it. Without Qt: the window
// gives the way to its thread (post), which never blocks the station.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/device_clock.h"
#include "station/board_work.h"
#include "transport/usb_library.h"
#include "ui/station_handlers.h"

namespace vantro {

// Where the boards are: the bus that lists the places, a library of its own for the board at a
// place, the station's clock, and each board's wait and device time.
struct StationSource {
  UsbLibrary& bus;
  std::function<std::unique_ptr<UsbLibrary>(const std::string& place)> libraryAt;
  DeviceClock& clock;
  std::function<void(const std::string& place, std::chrono::milliseconds duration)> wait;
  std::function<std::optional<DeviceDuration>(const std::string& place)> deviceTime;
};

// The request that the job runs on every board: an upload with the job's options.
CommandRequest JobRequest(const StationJob& job);

// What came of a board, for its tile: set aside a board whose flash was written and still
// failed, try again one that did not get so far.
BoardReport ReportOf(const CommandOutcome& outcome, double seconds);

class StationRunner {
 public:
  // Runs `task` on the window's thread, soon and in order; callable from any thread.
  using Post = std::function<void(std::function<void()> task)>;
  StationRunner(StationSource& source, StationHandlers& handlers, Post post);
  // The window finishes a station that runs (Finish) before it goes.
  ~StationRunner();
  StationRunner(const StationRunner&) = delete;
  StationRunner& operator=(const StationRunner&) = delete;

  // Starts the handlers' job, after the handlers' Start: the firmware is read once and checked
  // against the job's SHA-256 again (the bytes checked are the bytes flashed), loaded, and the
  // station runs until the handlers' stop flag is set or their count of good boards has passed.
  // The reason when it does not start (the handlers are then told that the station ended).
  std::optional<std::string> Start();
  bool running() const { return running_; }
  // Waits, running `pump` (the window's events), until the station has ended.
  void Finish(const std::function<void()>& pump);

 private:
  void Run(std::shared_ptr<const StationWork> work, const StationJob& job,
           std::optional<std::size_t> count);
  BoardOutcome Work(const StationWork& work, StationBoard& board);
  RecordContext ContextFor(const std::string& place);

  StationSource& source_;
  StationHandlers& handlers_;
  Post post_;
  std::unique_ptr<BoardLog> log_;
  std::atomic<bool> running_{false};
  std::atomic<bool> finishing_{false};
  std::thread thread_;
};

}  // namespace vantro
