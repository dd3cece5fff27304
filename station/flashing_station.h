// The flashing station: waits for boards on the bus and works on each as soon as it appears,
// each on a thread of its own with a library of its own, several at once; a board is worked on
// once, and a place takes a new board after it has been emptied (station_book.h). The work on
// one board (probe, hand-over, upload, verify or read, with serial number and log record) is
// the caller's; the station keeps the places, the threads, the stop and the tally.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/device_clock.h"
#include "station/station_book.h"
#include "transport/usb_library.h"

namespace vantro {

// What the station needs of the bus.
struct StationBus {
  UsbLibrary& bus;  // lists the places and waits for a change of them
  const char* deviceId;
  // A library of its own for the session on the board at the place: it sees only that board.
  // Made on the station's thread, used and destroyed on the board's.
  std::function<std::unique_ptr<UsbLibrary>(const std::string& place)> libraryAt;
  DeviceClock& clock;  // the station's time
  // The time of the board at the place, on the station's time scale (its device time for an
  // emulated board): when its work ended.
  std::function<DeviceDuration(const std::string& place)> boardTime;
};

// What the station wrote to a board that it then reset, so that it can tell that board from
// another one put in its place while it re-enumerates: the first 16 bytes it wrote (the first
// 16-byte row of the area that holds a byte other than 0xFF) and the serial number.
struct WrittenMark {
  std::uint32_t address = 0;
  std::array<std::uint8_t, 16> bytes{};
  std::optional<std::uint32_t> serialAddress;
  std::uint32_t serial = 0;
};

// One board as its work sees it.
struct StationBoard {
  std::string place;
  std::size_t number = 0;  // the how-manieth board at this place in this run, from 1
  UsbLibrary& library;
  const std::atomic<bool>* stop;  // asks the work to stop at its next safe point
  // For a check (see BoardCheck): what the station wrote to the board it reset at the place.
  const WrittenMark* returning = nullptr;
};

struct BoardOutcome {
  BoardEnd end;
  // The station is to start no further board (no serial number is left, the log cannot be
  // written); stationStatus counts into its exit status.
  bool stopStation = false;
  int stationStatus = 0;
  // With end.resetAtEnd: what was written, for the check of the device that appears there next.
  std::optional<WrittenMark> written;
};

// Runs on the board's thread; may throw, which fails that board alone (status 1).
using BoardWork = std::function<BoardOutcome(StationBoard& board)>;

// Tells whether the device at a place where the station reset a board, within --wait of that
// reset, is that board (true: it is left alone) or a new one (false: it is worked on). Runs on
// the board's thread, with the library the work then uses; may throw, which leaves the device
// alone as the board that was reset.
using BoardCheck = std::function<bool(StationBoard& board)>;

// What the front end hears of the station: called on the station's thread, but for `started`
// of a board that a check found new, which is called on that board's thread before its work.
struct StationEvents {
  std::function<void(const std::string& place, std::size_t number)> started;
  // After a board's end has been counted: the tally line to show.
  std::function<void(const std::string& place, const BoardEnd& end, const std::string& tally)>
      ended;
  // An exception of a board's work: its message.
  std::function<void(const std::string& place, const std::string& message)> failure;
  // --stop-after-failures: this many boards in a row have failed; no board is started any more.
  std::function<void(std::size_t failures)> stoppedAfterFailures;
};

struct StationOptions {
  StationSettings settings;
  std::optional<std::string> onlyPlace;  // --device: this place alone
  // How a device that appears where the station reset a board is told from that board; none:
  // whatever appears there within --wait is taken for it.
  BoardCheck returningBoard;
};

struct StationResult {
  Tally tally;
  int exitStatus = 0;
  std::string tallyLine;  // at the end
};

// Runs until `stop` is set (every board being worked on then reaches its safe point and ends)
// or --count has been reached and its boards are done.
StationResult RunFlashingStation(StationBus& bus, const StationOptions& options, BoardWork work,
                                 const StationEvents& events, const std::atomic<bool>& stop);

}  // namespace vantro
