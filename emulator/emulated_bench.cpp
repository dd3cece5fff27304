/*
 * Plays an operator's moves against a bench clock and hands the plugged boards to sessions. Moves
 * and calls wait as events in one list under one mutex, and take effect when somebody waits for a
 * change of places: WaitForChange moves the clock, applies what is due and reports whether the
 * occupancy differs. LibraryAt marks a place busy and gives out a session's library; the
 * destructor of that library reports back through WorkEnded, which may queue the next swap and
 * wakes the waiter. Session libraries refer to the bench and its devices, so the bench must
 * outlive them.
 */
#include "emulator/emulated_bench.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "emulator/emulated_library.h"

namespace vantro {

// The bench as the station's bus: which places hold a board, and waits for that to change.
class EmulatedBench::View : public UsbLibrary {
 public:
  explicit View(EmulatedBench& bench) : bench_(bench) {}

  std::uint32_t MPUSBGetDLLVersion() override { return EmulatedLibrary::kVersion; }
  std::uint32_t MPUSBGetDeviceCount(const char* deviceId) override {
    return static_cast<std::uint32_t>(DevicePlaces(deviceId).size());
  }
  // Boards are opened by their sessions' own libraries only.
  PipeHandle MPUSBOpen(std::uint32_t, const char*, const char*, std::uint32_t,
                       std::uint32_t) override {
    lastError_ = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  std::uint32_t MPUSBRead(PipeHandle, void*, std::uint32_t, std::uint32_t* lengthRead,
                          std::uint32_t) override {
    if (lengthRead != nullptr)
      *lengthRead = 0;
    lastError_ = ERROR_INVALID_HANDLE;
    return 0;
  }
  std::uint32_t MPUSBWrite(PipeHandle, const void*, std::uint32_t, std::uint32_t* lengthSent,
                           std::uint32_t) override {
    if (lengthSent != nullptr)
      *lengthSent = 0;
    lastError_ = ERROR_INVALID_HANDLE;
    return 0;
  }
  bool MPUSBClose(PipeHandle) override { return false; }
  std::uint32_t GetLastError() const override { return lastError_; }

  std::vector<std::string> DevicePlaces(const char* deviceId) override {
    if (!MatchesVantroDeviceId(deviceId))
      return {};
    return bench_.OccupiedPlaces();
  }
  bool WaitForPlacesChange(const char* deviceId, std::chrono::milliseconds timeout) override {
    if (!MatchesVantroDeviceId(deviceId))
      return false;
    return bench_.WaitForChange(timeout);
  }

 private:
  EmulatedBench& bench_;
  std::uint32_t lastError_ = ERROR_SUCCESS;
};

// One session's library over the board at a place. A board that the operator pulls out while
// the session works on it leaves the bus on the session's own thread, at its next call.
class EmulatedBench::SessionLibrary : public EmulatedLibrary {
 public:
  SessionLibrary(EmulatedBench& bench, std::size_t index, EmulatedDevice& device,
                 std::shared_ptr<std::atomic<bool>> pulled)
      : EmulatedLibrary(device, PlaceOf(index)),
        bench_(bench),
        index_(index),
        device_(device),
        pulled_(std::move(pulled)) {}
  // The end of the work is given in the board's own time, from which the swap is reckoned.
  // WorkEnded takes the bench's lock, so a session library must not be destroyed while that lock
  // is held, for instance inside a CallAt action.
  ~SessionLibrary() override { bench_.WorkEnded(index_, device_.clock().Now()); }

  std::uint32_t MPUSBGetDeviceCount(const char* deviceId) override {
    Follow();
    return EmulatedLibrary::MPUSBGetDeviceCount(deviceId);
  }
  PipeHandle MPUSBOpen(std::uint32_t instance, const char* deviceId, const char* endpoint,
                       std::uint32_t direction, std::uint32_t reserved) override {
    Follow();
    return EmulatedLibrary::MPUSBOpen(instance, deviceId, endpoint, direction, reserved);
  }
  std::uint32_t MPUSBRead(PipeHandle pipe, void* data, std::uint32_t length,
                          std::uint32_t* lengthRead, std::uint32_t timeoutMs) override {
    Follow();
    return EmulatedLibrary::MPUSBRead(pipe, data, length, lengthRead, timeoutMs);
  }
  std::uint32_t MPUSBWrite(PipeHandle pipe, const void* data, std::uint32_t length,
                           std::uint32_t* lengthSent, std::uint32_t timeoutMs) override {
    Follow();
    return EmulatedLibrary::MPUSBWrite(pipe, data, length, lengthSent, timeoutMs);
  }
  std::vector<std::string> DevicePlaces(const char* deviceId) override {
    Follow();
    return EmulatedLibrary::DevicePlaces(deviceId);
  }

 private:
  void Follow() {
    // The exchange clears the flag, so one pull detaches the board once. The library call that
    // follows then meets a device already gone.
    if (pulled_->exchange(false))
      device_.Detach();
  }

  EmulatedBench& bench_;
  std::size_t index_;
  EmulatedDevice& device_;
  std::shared_ptr<std::atomic<bool>> pulled_;
};

// clock_ refers to one of the two clock members, which are declared before it and so exist
// already. positions_ keeps this size for good, which lets PlugAt and UnplugAt check the index
// without the lock.
EmulatedBench::EmulatedBench(std::size_t places, Time time)
    : time_(time),
      clock_(time == Time::Virtual ? static_cast<DeviceClock&>(virtualClock_) : realTimeClock_),
      positions_(places),
      view_(std::make_unique<View>(*this)) {
  for (Position& position : positions_)
    position.pulled = std::make_shared<std::atomic<bool>>(false);
}

EmulatedBench::~EmulatedBench() = default;

std::string EmulatedBench::PlaceOf(std::size_t index) {
  return EmulatedLibrary::PlaceOf(index);
}

UsbLibrary& EmulatedBench::library() {
  return *view_;
}

DeviceClock& EmulatedBench::clock() {
  return clock_;
}

std::optional<std::size_t> EmulatedBench::IndexOf(const std::string& place) const {
  for (std::size_t index = 0; index < positions_.size(); ++index) {
    if (PlaceOf(index) == place)
      return index;
  }
  return std::nullopt;
}

bool EmulatedBench::PlugAt(std::size_t index, DeviceDuration at, Board board) {
  // True means that the place exists and the move is queued. Whether the place is free is decided
  // when the event falls due.
  if (index >= positions_.size())
    return false;
  Schedule(Event{at, index, true, std::move(board)});
  return true;
}

void EmulatedBench::UnplugAt(std::size_t index, DeviceDuration at) {
  if (index < positions_.size())
    Schedule(Event{at, index, false, {}});
}

void EmulatedBench::CallAt(DeviceDuration at, std::function<void()> action) {
  // ApplyDue knows a call by its non-empty action; an empty one would pass for an unplug at place
  // 0.
  Schedule(Event{at, 0, false, {}, std::move(action)});
}

void EmulatedBench::CancelCalls() {
  const std::lock_guard lock(mutex_);
  std::erase_if(events_, [](const Event& event) { return static_cast<bool>(event.action); });
}

void EmulatedBench::SwapBoardsAfterWork(DeviceDuration unplugDelay, DeviceDuration replaceAfter,
                                        std::vector<Board> fresh,
                                        std::optional<std::size_t> boardsPerPlace) {
  const std::lock_guard lock(mutex_);
  swap_ = Swap{unplugDelay, replaceAfter, std::move(fresh), boardsPerPlace};
}

void EmulatedBench::Schedule(Event event) {
  {
    const std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // The waiter must look again, since the new event may fall due before the one it was waiting
  // for.
  changed_.notify_all();
}

// The lock is held throughout, also while a board's prepare function runs, so prepare must not
// call a bench method that locks.
void EmulatedBench::ApplyDue(DeviceDuration now) {
  // In the order they fall due; a plug and an unplug at the same time: the unplug first.
  std::stable_sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) {
    // An unplug and a plug of one place at 6000 ms thus swap the board; the other way round the
    // plug would find the place taken and be dropped. Calls also come before plugs, and equal
    // events keep the order they were queued in.
    return a.at != b.at ? a.at < b.at : (!a.plug && b.plug);
  });
  std::size_t applied = 0;
  for (; applied < events_.size() && events_[applied].at <= now; ++applied) {
    Event& event = events_[applied];
    Position& position = positions_[event.index];
    if (event.action) {
      event.action();
    } else if (event.plug) {
      if (position.occupied)
        continue;
      auto device = std::make_unique<EmulatedDevice>(
          event.board.chip, DefaultBootloaderVersion(event.board.chip), event.board.mode);
      if (time_ == Time::RealTime)
        device->UseClock(realTimeClock_);
      else
        device->clock().WaitUntil(event.at);  // its device time starts with the bench's
      if (event.board.prepare)
        event.board.prepare(*device);
      // Earlier boards stay in the list, so pointers from BoardsAt and the references held by
      // sessions keep pointing to live devices.
      position.boards.push_back(std::move(device));
      position.occupied = true;
      ++position.plugged;
    } else if (position.occupied) {
      position.occupied = false;
      // A session's thread may be using the device now, so a busy board is just flagged; an idle
      // one can be detached here.
      if (position.busy)
        position.pulled->store(true);
      else
        position.boards.back()->Detach();
    }
  }
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(applied));
}

std::vector<bool> EmulatedBench::Occupancy() const {
  std::vector<bool> occupancy;
  for (const Position& position : positions_)
    occupancy.push_back(position.occupied);
  return occupancy;
}

std::vector<std::string> EmulatedBench::OccupiedPlaces() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> places;
  for (std::size_t index = 0; index < positions_.size(); ++index) {
    if (positions_[index].occupied)
      places.push_back(PlaceOf(index));
  }
  return places;
}

bool EmulatedBench::WaitForChange(std::chrono::milliseconds timeout) {
  // Held through the loop except inside wait_for, which is where sessions can end their work and
  // others can queue events.
  std::unique_lock lock(mutex_);
  const DeviceDuration target = clock_.Now() + timeout;
  for (;;) {
    // A wait that began before a session started still stops at the slowest busy board.
    DeviceDuration horizon = DeviceDuration::max();
    if (time_ == Time::Virtual) {
      for (const Position& position : positions_) {
        if (position.busy)
          horizon = std::min(horizon, position.boards.back()->clock().Now());
      }
    }
    DeviceDuration next = DeviceDuration::max();
    for (const Event& event : events_)
      next = std::min(next, event.at);
    const DeviceDuration now = clock_.Now();
    // Example: at 1000 ms with a timeout of 500, the target is 1500. On a virtual bench an event
    // at 1300 is taken at once if no board is busy, but with a busy board at 1200 the bench holds
    // until that board's clock has reached 1300.
    if (next <= now || (time_ == Time::Virtual && next <= target && next <= horizon)) {
      const std::vector<bool> before = Occupancy();
      clock_.AdvanceTo(next);
      // An overdue event may lie behind the clock; the later of the two times applies whatever
      // else is due by now in the same pass.
      ApplyDue(std::max(next, now));
      // Calls, dropped plugs and unplugs of empty places leave the occupancy alone, and the wait
      // goes on.
      if (Occupancy() != before)
        return true;
      continue;
    }
    if (now >= target)
      return false;
    if (time_ == Time::Virtual) {
      if (target <= horizon) {
        clock_.AdvanceTo(target);
        return false;
      }
      // A busy board has not come this far: let it, a little at a time.
      changed_.wait_for(lock, std::chrono::milliseconds(1));
    } else {
      const DeviceDuration until = std::min(next, target);
      changed_.wait_for(lock, until - now);
    }
  }
}

std::unique_ptr<UsbLibrary> EmulatedBench::LibraryAt(const std::string& place) {
  const std::lock_guard lock(mutex_);
  const std::optional<std::size_t> index = IndexOf(place);
  if (!index || !positions_[*index].occupied)
    return std::make_unique<EmulatedLibrary>(std::vector<EmulatedDevice*>{});
  Position& position = positions_[*index];
  position.busy = true;
  // Drops a pull left over from earlier, which would otherwise detach this board at the session's
  // first call.
  position.pulled->store(false);
  // A board left waiting since its last session catches up with the bench.
  if (time_ == Time::Virtual)
    position.boards.back()->clock().WaitUntil(clock_.Now());
  return std::make_unique<SessionLibrary>(*this, *index, *position.boards.back(), position.pulled);
}

void EmulatedBench::WorkEnded(std::size_t index, DeviceDuration at) {
  {
    const std::lock_guard lock(mutex_);
    Position& position = positions_[index];
    position.busy = false;
    // The board was pulled after the session's last call, so no Follow came to detach it and it is
    // done here.
    if (position.pulled->exchange(false))
      position.boards.back()->Detach();
    if (swap_) {
      // A board that has left by itself is only replaced.
      const DeviceDuration unplug = at + swap_->unplugDelay;
      if (position.occupied)
        events_.push_back(Event{unplug, index, false, {}});
      // plugged counts the boards really put in, the first included: with a limit of 3, a place
      // that has had 2 gets one more, and one that has had 3 gets none.
      if (!swap_->boardsPerPlace || position.plugged < *swap_->boardsPerPlace)
        events_.push_back(
            Event{unplug + swap_->replaceAfter, index, true,
                  swap_->fresh.size() > index ? swap_->fresh[index] : swap_->fresh.front()});
    }
  }
  changed_.notify_all();
}

DeviceClock& EmulatedBench::ClockAt(const std::string& place) {
  const std::lock_guard lock(mutex_);
  const std::optional<std::size_t> index = IndexOf(place);
  // A place emptied after use still gives the clock of its last board; the bench's clock is for an
  // unknown place or one that has not held a board yet.
  if (!index || positions_[*index].boards.empty())
    return clock_;
  return positions_[*index].boards.back()->clock();
}

std::vector<const EmulatedDevice*> EmulatedBench::BoardsAt(const std::string& place) const {
  const std::lock_guard lock(mutex_);
  std::vector<const EmulatedDevice*> boards;
  if (const std::optional<std::size_t> index = IndexOf(place)) {
    for (const auto& board : positions_[*index].boards)
      boards.push_back(board.get());
  }
  return boards;
}

bool EmulatedBench::Occupied(const std::string& place) const {
  const std::lock_guard lock(mutex_);
  const std::optional<std::size_t> index = IndexOf(place);
  return index && positions_[*index].occupied;
}

}  // namespace vantro
