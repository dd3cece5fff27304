// Device time: what an emulated device's delays mean. The emulated device charges every
// exchange the time a real chip and its USB link would take; the clock decides whether that
// time is only counted (VirtualClock: tests and benchmarks read it instead of the wall clock)
// or waited for (RealTimeClock: the demo, where a user watches a realistic upload). The waits
// of the operations (the hand-over's restart wait) go through the same clock.
//
// One clock belongs to one device and the one session that talks to it; it may be read from
// another thread (a bus thread that completes transfers at their due time), so its time is
// kept in an atomic.
#pragma once

#include <atomic>
#include <chrono>

namespace vantro {

using DeviceDuration = std::chrono::nanoseconds;

class DeviceClock {
 public:
  virtual ~DeviceClock() = default;

  // Device time passed since the clock was made.
  virtual DeviceDuration Now() const = 0;

  // Returns once the device time has reached `due` (at once when it already has).
  virtual void WaitUntil(DeviceDuration due) = 0;

  void Wait(DeviceDuration duration) { WaitUntil(Now() + duration); }

  // Lets the device time reach `due` without holding the caller, for code that must never
  // block (a bus emulator's handler): a clock that only counts jumps there; one that follows
  // the wall clock leaves it, since its time passes by itself.
  virtual void AdvanceTo(DeviceDuration /*due*/) {}
};

// Advances by the waited time without sleeping.
class VirtualClock final : public DeviceClock {
 public:
  DeviceDuration Now() const override { return DeviceDuration(now_.load()); }
  void WaitUntil(DeviceDuration due) override {
    auto current = now_.load();
    while (current < due.count() && !now_.compare_exchange_weak(current, due.count())) {
    }
  }
  void AdvanceTo(DeviceDuration due) override { WaitUntil(due); }

 private:
  std::atomic<DeviceDuration::rep> now_{0};
};

// Device time is wall time since the clock was made; a wait sleeps until it is due.
class RealTimeClock final : public DeviceClock {
 public:
  DeviceDuration Now() const override { return std::chrono::steady_clock::now() - start_; }
  void WaitUntil(DeviceDuration due) override;

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The process's one real-time clock, for sessions that talk to a real device.
DeviceClock& WallClock();

}  // namespace vantro
