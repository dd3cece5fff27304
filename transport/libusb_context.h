// A libusb context that the sessions of a run share, and the departure news of the devices that
// those sessions hold open.
//
// Sessions on different devices may run on threads of their own, each with a LibusbLibrary of
// its own over the same context: libusb's synchronous transfers, device lists and event
// handling may be called from several threads at once on one context (each thread that waits
// for its transfer takes turns at handling the context's events). A hot-plug event is then
// delivered on whichever thread handles events at the time, so the news of a departure goes
// through this object: a library watches the device it holds, and the callback marks every
// watch of the device that left, under a lock that no libusb call is made under.
//
// Before libusb 1.0.27 sharing is not safe: the thread that handles events completes another
// thread's synchronous transfer and still touches it after its owner, woken by the completion,
// has freed it (libusb issue 1263, fixed in 1.0.27). With such a libusb each session takes a
// context of its own, whose events only its own thread handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "transport/libusb_calls.h"

namespace vantro {

struct LibusbOptions {
  // Learn of a departing device from libusb's hot-plug events where the platform has them.
  // Off, the backend works as on a platform without them: a departure is noticed by the
  // device count of the next detection, or by a transfer that fails.
  bool hotplugEvents = true;
};

class LibusbContext : private libusb::HotplugListener {
 public:
  explicit LibusbContext(LibusbOptions options = {});
  ~LibusbContext();
  LibusbContext(const LibusbContext&) = delete;
  LibusbContext& operator=(const LibusbContext&) = delete;

  // Whether the libusb in use lets sessions on several threads share one context.
  static bool SharedAcrossThreads();

  // Null when libusb could not start.
  libusb::Context* get() const { return context_; }

  // Delivers pending events (hot-plug news among them) without waiting.
  void PumpEvents();

  // Watches a device for its departure; the token names the watch.
  using WatchToken = std::uint64_t;
  WatchToken Watch(libusb::Device* device);
  void Unwatch(WatchToken token);
  // True once a hot-plug event said that the watched device has left.
  bool Left(WatchToken token);

  // Whether libusb delivers hot-plug events on this context: then arrivals and departures
  // are news, else the bus must be looked at.
  bool HotplugEvents() const { return hotplugRegistered_; }
  // Counts the hot-plug events seen so far (arrivals and departures of any device).
  std::uint64_t HotplugEventCount();
  // Handles the context's events until the count has passed `seen` or the time is up; true
  // when it has. Another thread that handles events meanwhile may take the event: the count
  // is shared, so the waiter learns of it all the same.
  bool WaitForHotplugEvent(std::uint64_t seen, std::chrono::milliseconds timeout);

 private:
  struct Watched {
    libusb::Device* device;
    bool left;
  };

  // Called by libusb's hot-plug machinery, on the thread that handles events: marks the
  // watches of a device that left, and counts the event.
  void HotplugEvent(libusb::Device* device, bool left) override;

  libusb::Context* context_ = nullptr;
  int hotplugHandle_ = 0;
  bool hotplugRegistered_ = false;

  std::mutex mutex_;  // guards the watches and the event count
  std::uint64_t hotplugEvents_ = 0;
  std::map<WatchToken, Watched> watches_;
  WatchToken nextToken_ = 1;
};

}  // namespace vantro
