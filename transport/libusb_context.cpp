#include "transport/libusb_context.h"

#include <libusb.h>

namespace vantro {
namespace {

int LIBUSB_CALL OnDeviceLeft(libusb_context* /*context*/, libusb_device* device,
                             libusb_hotplug_event /*event*/, void* user) {
  static_cast<LibusbContext*>(user)->DeviceLeft(device);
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
  // Learn of a departure (unplug, re-enumeration) without asking the bus on every open.
  if (options.hotplugEvents && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) &&
      libusb_hotplug_register_callback(context_, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0,
                                       LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                       LIBUSB_HOTPLUG_MATCH_ANY, OnDeviceLeft, this,
                                       &hotplugHandle_) == LIBUSB_SUCCESS) {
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

}  // namespace vantro
