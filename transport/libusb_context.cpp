#include "transport/libusb_context.h"

#include <algorithm>

namespace vantro {

bool LibusbContext::SharedAcrossThreads() {
  const libusb::Version version = libusb::LibraryVersion();
  return version.major > 1 || version.minor > 0 || version.micro >= 27;
}

LibusbContext::LibusbContext(LibusbOptions options) {
  if (libusb::Init(&context_) != libusb::Result::Success) {
    context_ = nullptr;
    return;
  }
  // Learn of a departure (unplug, re-enumeration) without asking the bus on every open, and
  // of an arrival without polling the bus while a station waits for boards.
  if (options.hotplugEvents && libusb::HasHotplug() &&
      libusb::RegisterHotplug(context_, this, &hotplugHandle_) == libusb::Result::Success) {
    hotplugRegistered_ = true;
  }
}

LibusbContext::~LibusbContext() {
  if (context_ == nullptr)
    return;
  if (hotplugRegistered_)
    libusb::DeregisterHotplug(context_, hotplugHandle_);
  libusb::Exit(context_);
}

void LibusbContext::PumpEvents() {
  if (context_ == nullptr)
    return;
  libusb::HandleEvents(context_, std::chrono::microseconds::zero());
}

LibusbContext::WatchToken LibusbContext::Watch(libusb::Device* device) {
  const std::lock_guard lock(mutex_);
  const WatchToken token = nextToken_++;
  watches_[token] = Watched{device, false};
  return token;
}

void LibusbContext::Unwatch(WatchToken token) {
  const std::lock_guard lock(mutex_);
  watches_.erase(token);
}

bool LibusbContext::Left(WatchToken token) {
  const std::lock_guard lock(mutex_);
  const auto found = watches_.find(token);
  return found != watches_.end() && found->second.left;
}

void LibusbContext::HotplugEvent(libusb::Device* device, bool left) {
  const std::lock_guard lock(mutex_);
  // A watched device is referenced by its library, so its address names no other device.
  if (left && device != nullptr) {
    for (auto& [token, watched] : watches_) {
      if (watched.device == device)
        watched.left = true;
    }
  }
  ++hotplugEvents_;
}

std::uint64_t LibusbContext::HotplugEventCount() {
  const std::lock_guard lock(mutex_);
  return hotplugEvents_;
}

bool LibusbContext::WaitForHotplugEvent(std::uint64_t seen, std::chrono::milliseconds timeout) {
  if (context_ == nullptr)
    return false;
  const auto end = std::chrono::steady_clock::now() + timeout;
  // libusb delivers the event on a thread that handles events: this one, in slices short
  // enough that an event taken by another thread (a session's transfer) is noticed soon.
  constexpr std::chrono::milliseconds kSlice{100};
  for (;;) {
    if (HotplugEventCount() != seen)
      return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end)
      return false;
    libusb::HandleEvents(context_,
                         std::chrono::duration_cast<std::chrono::microseconds>(
                             std::min<std::chrono::steady_clock::duration>(kSlice, end - now)));
  }
}

}  // namespace vantro
