#include "cli/backend.h"

#include <thread>

#include "transport/libusb_library.h"

namespace vantro::cli {
namespace {

class LibusbBackend : public Backend {
 public:
  UsbLibrary& library() override { return library_; }
  void Wait(const std::string&, std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }

 private:
  LibusbLibrary library_;
};

// The emulated backend of --emulated, which owns its device.
class OwnedEmulatedBackend : public EmulatedBackend {
 public:
  explicit OwnedEmulatedBackend(std::unique_ptr<EmulatedDevice> device)
      : EmulatedBackend({device.get()}), device_(std::move(device)) {}

 private:
  std::unique_ptr<EmulatedDevice> device_;
};

}  // namespace

std::unique_ptr<Backend> MakeLibusbBackend() {
  return std::make_unique<LibusbBackend>();
}

EmulatedBackend::EmulatedBackend(std::vector<EmulatedDevice*> devices)
    : devices_(devices), library_(std::move(devices)) {}

EmulatedDevice* EmulatedBackend::DeviceAt(const std::string& place) {
  for (std::size_t index = 0; index < devices_.size(); ++index) {
    if (EmulatedLibrary::PlaceOf(index) == place)
      return devices_[index];
  }
  return nullptr;
}

void EmulatedBackend::Wait(const std::string& place, std::chrono::milliseconds duration) {
  if (EmulatedDevice* device = DeviceAt(place))
    device->clock().Wait(duration);
}

std::optional<DeviceDuration> EmulatedBackend::DeviceTime(const std::string& place) {
  if (EmulatedDevice* device = DeviceAt(place))
    return device->clock().Now();
  return std::nullopt;
}

std::optional<EmulatedChoice> ParseEmulatedChoice(const std::string& value) {
  EmulatedChoice choice;
  // A flag given without a value reads "true".
  std::string chip = value == "true" ? "" : value;
  const auto colon = value.find(':');
  if (colon != std::string::npos) {
    if (value.substr(colon + 1) != "app")
      return std::nullopt;
    choice.application = true;
    chip = value.substr(0, colon);
  }
  if (chip == "4455") {
    choice.chip = Chip::Pic18F4455;
  } else if (chip != "4550" && !chip.empty()) {
    return std::nullopt;
  }
  return choice;
}

std::unique_ptr<Backend> MakeEmulatedBackend(const EmulatedChoice& choice) {
  const std::uint8_t version = choice.chip == Chip::Pic18F4455 ? 5 : 4;
  auto device = std::make_unique<EmulatedDevice>(
      choice.chip, version, choice.application ? DeviceMode::Application : DeviceMode::Bootloader);
  return std::make_unique<OwnedEmulatedBackend>(std::move(device));
}

}  // namespace vantro::cli
