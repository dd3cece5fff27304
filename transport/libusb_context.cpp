#include "transport/libusb_context.h"

#include <sys/time.h>
#include "transport/libusb_api.h"

#include <algorithm>

namespace vantro {
namespace {

int LIBUSB_CALL OnHotplugEvent(libusb_context* /*context*/, libusb_device* device,
                               libusb_hotplug_event event, void* user) {
  auto* context = static_cast<LibusbContext*>(user);
  if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT)
    context->DeviceLeft(device);
  context->DeviceArrivedOrLeft();
  return 0;  // stay registered
}

}  // namespace

bool LibusbContext::SharedAcrossThreads() {
  const libusb_version* version = libusb_get_version();
  return version->major > 1 || version->minor > 0 || version->micro >= 27;
}

LibusbContext::LibusbContext(LibusbOptions options) {
  if (libusb_init(&context_) != LIBUSB_SUCCESS) {
    context_ = nullptr;
    return;
  }
  // Learn of a departure (unplug, re-enumeration) without asking the bus on every open, and
  // of an arrival without polling the bus while a station waits for boards.
  if (options.hotplugEvents && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) &&
      libusb_hotplug_register_callback(
          context_,
          static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                            LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
          0, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
          OnHotplugEvent, this, &hotplugHandle_) == LIBUSB_SUCCESS) {
    hotplugRegistered_ = true;
  }
}

LibusbContext::~LibusbContext() {
  if (context_ == nullptr)
    return;
  if (hotplugRegistered_)
    libusb_hotplug_deregister_callback(context_, hotplugHandle_);
  libusb_exit(context_);
}

void LibusbContext::PumpEvents() {
  if (context_ == nullptr)
    return;
  timeval zero{0, 0};
  libusb_handle_events_timeout_completed(context_, &zero, nullptr);
}

LibusbContext::WatchToken LibusbContext::Watch(libusb_device* device) {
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

void LibusbContext::DeviceLeft(libusb_device* device) {
  if (device == nullptr)
    return;
  const std::lock_guard lock(mutex_);
  // A watched device is referenced by its library, so its address names no other device.
  for (auto& [token, watched] : watches_) {
    if (watched.device == device)
      watched.left = true;
  }
}

void LibusbContext::DeviceArrivedOrLeft() {
  const std::lock_guard lock(mutex_);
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
    const auto slice = std::chrono::duration_cast<std::chrono::microseconds>(
        std::min<std::chrono::steady_clock::duration>(kSlice, end - now));
    timeval wait{static_cast<decltype(timeval::tv_sec)>(slice.count() / 1000000),
                 static_cast<decltype(timeval::tv_usec)>(slice.count() % 1000000)};
    libusb_handle_events_timeout_completed(context_, &wait, nullptr);
  }
}

}  // namespace vantro
