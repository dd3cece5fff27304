/*
 * Forwards each operation on the bus to the one device object behind it, under the process-wide
 * mutex that the timer thread also holds while it completes due work. Construction stops with an
 * exception when the preload is absent, before a port is taken or a node made. Only the fixed port
 * and place are read without the mutex.
 */
#include "rigs/umockdev/umockdev_bus.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "rigs/umockdev/umockdev_device.h"
#include "rigs/umockdev/umockdev_testbed.h"

namespace vantro {

using umockdev::BusMutex;

struct UmockdevBus::State {
  State(EmulatedDevice& device, UmockdevBusOptions options) : onBus(device, options) {}
  umockdev::UmockdevDevice onBus;
};

bool UmockdevBus::Available() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

UmockdevBus::UmockdevBus(EmulatedDevice& device, UmockdevBusOptions options) {
  device.timing().endpoints = options.endpoints;
  if (!Available()) {
    throw std::runtime_error("umockdev: run this program under umockdev-wrapper");
  }
  std::lock_guard<std::mutex> lock(BusMutex());
  state_ = std::make_unique<State>(device, options);
}

UmockdevBus::~UmockdevBus() {
  std::lock_guard<std::mutex> lock(BusMutex());
  // Reset by hand while the lock is held: left to the member's own destruction, it would run after
  // the guard is gone, and it edits the shared timers, ports and device numbers.
  state_.reset();
}

// The mutex is not recursive: a thread that keeps this lock must let it go before calling Plug,
// traffic or another method that locks.
std::unique_lock<std::mutex> UmockdevBus::Lock() {
  return std::unique_lock<std::mutex>(BusMutex());
}

unsigned UmockdevBus::port() const {
  return state_->onBus.port;
}

std::string UmockdevBus::place() const {
  return std::to_string(umockdev::kBusNumber) + "-" + std::to_string(state_->onBus.port);
}

void UmockdevBus::Unplug(int urbStatus) {
  std::lock_guard<std::mutex> lock(BusMutex());
  state_->onBus.Unplug(urbStatus);
}

void UmockdevBus::Plug(DeviceMode mode) {
  std::lock_guard<std::mutex> lock(BusMutex());
  state_->onBus.Plug(mode);
}

void UmockdevBus::FailNextUrbs(int status, std::size_t count) {
  std::lock_guard<std::mutex> lock(BusMutex());
  state_->onBus.usbdevfs.FailNextUrbs(status, count);
}

void UmockdevBus::SetNodeAccessible(bool accessible) {
  std::lock_guard<std::mutex> lock(BusMutex());
  state_->onBus.SetNodeAccessible(accessible);
}

std::string UmockdevBus::DeviceNode() {
  std::lock_guard<std::mutex> lock(BusMutex());
  const umockdev::DeviceNode* node = state_->onBus.current();
  // Empty after Unplug, and also after a reset until the device is back.
  return node ? node->devnode : std::string();
}

std::size_t UmockdevBus::enumerations() {
  std::lock_guard<std::mutex> lock(BusMutex());
  return state_->onBus.enumerations();
}

UsbTrafficCounts UmockdevBus::traffic() {
  std::lock_guard<std::mutex> lock(BusMutex());
  state_->onBus.usbdevfs.SweepClosedClients();
  return state_->onBus.usbdevfs.traffic();
}

std::vector<UsbTransferTime> UmockdevBus::transferTimes() {
  std::lock_guard<std::mutex> lock(BusMutex());
  return state_->onBus.usbdevfs.transferTimes();
}

}  // namespace vantro
