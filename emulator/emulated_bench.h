// An emulated bench for the flashing station: boards that an operator plugs into places and
// takes out again over time, each a fresh emulated device, all on one bench clock.
//
// The bench's own library (library()) lists the places that hold a board and waits for a
// change of them; a session opens its board through a library of its own (LibraryAt), which
// tells the bench, when it goes, that the work on that board has ended. The operator of
// `--emulated` (SwapBoardsAfterWork) answers that by unplugging the board and plugging a fresh
// blank chip into the place a little later.
//
// Time: on a real-time bench every board waits on the bench's real-time clock, as a real bench
// does. On a virtual bench each board counts its own device time on a clock of its own, set to
// the bench's time when it is plugged in, and the bench's time never runs past a board that is
// being worked on: a wait for a change of places advances the bench only as far as the slowest
// busy board has come, so that what happens on the bench stays in order with the sessions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/device_clock.h"
#include "emulator/emulated_device.h"
#include "transport/usb_library.h"

namespace vantro {

// What a board is when it is plugged in; `prepare` may give it firmware or faults.
struct BenchBoard {
  Chip chip = Chip::Pic18F4550;
  DeviceMode mode = DeviceMode::Bootloader;
  std::function<void(EmulatedDevice&)> prepare;
};

class EmulatedBench {
 public:
  enum class Time { Virtual, RealTime };

  using Board = BenchBoard;

  EmulatedBench(std::size_t places, Time time);
  ~EmulatedBench();
  EmulatedBench(const EmulatedBench&) = delete;
  EmulatedBench& operator=(const EmulatedBench&) = delete;

  // The place of the k-th position (from 0): "emu-1", "emu-2", ..., as EmulatedLibrary names
  // them.
  static std::string PlaceOf(std::size_t index);

  // Scripted operator moves, at bench time `at`. A board plugged where one is already is
  // refused (false). A board unplugged while a session works on it leaves at that session's
  // next call.
  bool PlugAt(std::size_t index, DeviceDuration at, Board board = {});
  void UnplugAt(std::size_t index, DeviceDuration at);
  // Calls `action` (with the bench's lock held: it must not call the bench) once the bench's
  // time reaches `at`, in order with the operator's moves; a station waiting for a change of
  // places sees what it did on its next poll. On a virtual bench the time cannot run past it
  // unseen, however the threads are scheduled. CancelCalls drops those not yet made.
  void CallAt(DeviceDuration at, std::function<void()> action);
  void CancelCalls();

  // The operator of --emulated: once the work on a board has ended, it is unplugged after
  // `unplugDelay`, and a fresh board is plugged into its place `replaceAfter` later, at most
  // `boardsPerPlace` boards per place in all when given. The fresh board of the k-th place is
  // fresh[k], or fresh[0] for every place when only one is given.
  void SwapBoardsAfterWork(DeviceDuration unplugDelay, DeviceDuration replaceAfter,
                           std::vector<Board> fresh,
                           std::optional<std::size_t> boardsPerPlace = std::nullopt);
  void SwapBoardsAfterWork(DeviceDuration unplugDelay, DeviceDuration replaceAfter, Board fresh,
                           std::optional<std::size_t> boardsPerPlace = std::nullopt) {
    SwapBoardsAfterWork(unplugDelay, replaceAfter, std::vector<Board>{std::move(fresh)},
                        boardsPerPlace);
  }

  // Lists the places that hold a board and waits for a change of them. It opens no pipe:
  // sessions open their board through LibraryAt.
  UsbLibrary& library();

  // A library of one session, serving only the board at the place now (none when the place is
  // empty). The bench counts the board as being worked on until the library goes.
  std::unique_ptr<UsbLibrary> LibraryAt(const std::string& place);

  // The bench's time, which the station reads.
  DeviceClock& clock();

  // The clock of the board at the place now (the bench's, when the place is empty).
  DeviceClock& ClockAt(const std::string& place);

  // Every board that the place has held, in the order they were plugged; the last one is
  // there now if the place is occupied. Read them once the sessions have ended.
  std::vector<const EmulatedDevice*> BoardsAt(const std::string& place) const;
  bool Occupied(const std::string& place) const;

 private:
  class View;
  class SessionLibrary;
  struct Position {
    std::vector<std::unique_ptr<EmulatedDevice>> boards;  // every board it held
    bool occupied = false;
    bool busy = false;                          // a session library is out
    std::shared_ptr<std::atomic<bool>> pulled;  // unplugged while busy: leaves at next call
    std::size_t plugged = 0;
  };
  struct Event {
    DeviceDuration at;
    std::size_t index;
    bool plug;
    Board board;
    std::function<void()> action;  // CallAt: neither plug nor unplug
  };

  std::optional<std::size_t> IndexOf(const std::string& place) const;
  void Schedule(Event event);
  void ApplyDue(DeviceDuration now);  // with the lock held
  bool WaitForChange(std::chrono::milliseconds timeout);
  std::vector<std::string> OccupiedPlaces() const;
  std::vector<bool> Occupancy() const;  // with the lock held
  void WorkEnded(std::size_t index, DeviceDuration at);

  const Time time_;
  VirtualClock virtualClock_;
  RealTimeClock realTimeClock_;
  DeviceClock& clock_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a session ended or an event was scheduled
  std::vector<Position> positions_;
  std::vector<Event> events_;  // not yet applied, in no order
  struct Swap {
    DeviceDuration unplugDelay;
    DeviceDuration replaceAfter;
    std::vector<Board> fresh;
    std::optional<std::size_t> boardsPerPlace;
  };
  std::optional<Swap> swap_;
  std::unique_ptr<View> view_;
};

}  // namespace vantro
