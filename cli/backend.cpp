#include "cli/backend.h"

#include <thread>

#include "cli/exit_status.h"
#include "emulator/device_state_file.h"
#include "trace/exchange_printer.h"
#include "trace/trace_writer.h"
#include "transport/libusb_library.h"

namespace vantro::cli {
namespace {

// Keeps the base class's answers for the rest: no device time, wall-clock traces, the wall clock
// for a station and nothing to save at the end.
class LibusbBackend : public Backend {
 public:
  UsbLibrary& library() override { return library_; }
  std::unique_ptr<UsbLibrary> LibraryAt(const std::string& place) override {
    // One context for the run where libusb lets threads share it, else one per session.
    return std::make_unique<LibusbLibrary>(
        LibusbContext::SharedAcrossThreads() ? context_ : std::make_shared<LibusbContext>(), place);
  }
  // The place does not matter here: sleeping holds up just the calling thread, so sessions on
  // other threads carry on.
  void Wait(const std::string&, std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }

 private:
  // Must stay declared before library_, which is built from it; members are initialised in the
  // order of declaration.
  std::shared_ptr<LibusbContext> context_ = std::make_shared<LibusbContext>();
  LibusbLibrary library_{context_};
};

// What the emulated backend owns besides its devices: their real-time clocks and their state
// files. Made before the devices, gone after them.
struct EmulatedDeviceKeeping {
  // Filled only with real time chosen. Devices hold on to these clocks by reference, so each one
  // sits on the heap and keeps its address while the vector grows.
  std::vector<std::unique_ptr<RealTimeClock>> clocks;
  std::vector<std::unique_ptr<DeviceStateFile>> stateFiles;  // one per device, or none
};

// The emulated backend of --emulated, which owns its devices.
class OwnedEmulatedBackend : public EmulatedBackend {
 public:
  // The base is built first, while the parameter still holds the devices. Moving the vector
  // afterwards moves only the owning pointers, so the raw pointers given to the base stay valid.
  OwnedEmulatedBackend(EmulatedDeviceKeeping keeping,
                       std::vector<std::unique_ptr<EmulatedDevice>> devices)
      : EmulatedBackend(Borrowed(devices)),
        keeping_(std::move(keeping)),
        devices_(std::move(devices)) {}

  std::optional<std::string> Finish() override {
    // Bounded by the state files, not the devices: without a state directory the loop does
    // nothing, and with one both vectors have an entry per device at the same index.
    for (std::size_t index = 0; index < keeping_.stateFiles.size(); ++index) {
      if (auto error = keeping_.stateFiles[index]->Save(*devices_[index]))
        return error;
    }
    return std::nullopt;
  }

 private:
  static std::vector<EmulatedDevice*> Borrowed(
      const std::vector<std::unique_ptr<EmulatedDevice>>& devices) {
    std::vector<EmulatedDevice*> borrowed;
    for (const auto& device : devices)
      borrowed.push_back(device.get());
    return borrowed;
  }

  // Stands before devices_ because members are destroyed in reverse: the devices go while their
  // clocks still exist.
  EmulatedDeviceKeeping keeping_;
  std::vector<std::unique_ptr<EmulatedDevice>> devices_;
};

// Every library of the backend recorded: the one that sees every device, and each session's.
class RecordingBackend : public Backend {
 public:
  RecordingBackend(std::unique_ptr<Backend> inner, std::shared_ptr<TraceObserver> observer)
      : inner_(std::move(inner)),
        observer_(std::move(observer)),
        library_(inner_->library(), observer_, inner_->TraceClockAt("")) {}
  UsbLibrary& library() override { return library_; }
  std::unique_ptr<UsbLibrary> LibraryAt(const std::string& place) override {
    return std::make_unique<RecordingLibrary>(inner_->LibraryAt(place), observer_,
                                              inner_->TraceClockAt(place), place);
  }
  std::unique_ptr<UsbLibrary> CommandLibraryAt(const std::string& place) override {
    return std::make_unique<RecordingLibrary>(inner_->CommandLibraryAt(place), library_);
  }
  void Wait(const std::string& place, std::chrono::milliseconds duration) override {
    inner_->Wait(place, duration);
  }
  std::optional<DeviceDuration> DeviceTime(const std::string& place) override {
    return inner_->DeviceTime(place);
  }
  TraceClock TraceClockAt(const std::string& place) override { return inner_->TraceClockAt(place); }
  std::optional<std::string> Finish() override { return inner_->Finish(); }
  DeviceClock& StationClock() override { return inner_->StationClock(); }

 private:
  std::unique_ptr<Backend> inner_;
  std::shared_ptr<TraceObserver> observer_;
  RecordingLibrary library_;
};

// Splits at the first colon: "4455:app" gives the small chip with application firmware, ":app" the
// default chip with it. "4455:" is refused, since what follows the colon must be exactly "app".
std::optional<EmulatedChoice::Device> ParseOneDevice(const std::string& value) {
  EmulatedChoice::Device choice;
  std::string chip = value;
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

}  // namespace

std::unique_ptr<Backend> MakeLibusbBackend() {
  return std::make_unique<LibusbBackend>();
}

// Copies the list into devices_ before the library takes it by move; devices_ must stay declared
// first, or it would copy an emptied vector.
EmulatedBackend::EmulatedBackend(std::vector<EmulatedDevice*> devices)
    : devices_(devices), library_(std::move(devices)) {}

EmulatedDevice* EmulatedBackend::DeviceAt(const std::string& place) {
  for (std::size_t index = 0; index < devices_.size(); ++index) {
    if (EmulatedLibrary::PlaceOf(index) == place)
      return devices_[index];
  }
  return nullptr;
}

std::unique_ptr<UsbLibrary> EmulatedBackend::LibraryAt(const std::string& place) {
  if (EmulatedDevice* device = DeviceAt(place))
    return std::make_unique<EmulatedLibrary>(*device, place);
  // An unknown place gets a library without devices instead of a null pointer, so callers need no
  // check.
  return std::make_unique<EmulatedLibrary>(std::vector<EmulatedDevice*>{});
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

TraceClock EmulatedBackend::TraceClockAt(const std::string& place) {
  if (place.empty()) {
    // Captures a copy of the pointer list, so the clock needs the devices to live on but not this
    // backend. With devices at 2 s and 3 s it reads 5 s.
    return TraceClock{[devices = devices_] {
                        DeviceDuration sum{};
                        for (const EmulatedDevice* device : devices)
                          sum += device->clock().Now();
                        return sum;
                      },
                      "device"};
  }
  EmulatedDevice* device = DeviceAt(place);
  if (device == nullptr)
    return TraceClock{[] { return DeviceDuration{}; }, "device"};
  return TraceClock{[device] { return device->clock().Now(); }, "device"};
}

std::unique_ptr<Backend> RecordExchanges(std::unique_ptr<Backend> inner,
                                         const RecordingChoice& choice, std::string& error) {
  auto observers = std::make_shared<TraceFanOut>();
  if (choice.verbose != nullptr)
    observers->Add(std::make_shared<ExchangePrinter>(choice.verbose, choice.beforeLine));
  if (!choice.traceFile.empty()) {
    TraceHeader header;
    header.program = choice.program;
    header.commandLine = choice.commandLine;
    header.clock = inner->TraceClockAt("").name;
    std::shared_ptr<TraceWriter> writer =
        TraceWriter::Create(choice.traceFile, header, error, choice.traceFailed);
    if (!writer)
      return nullptr;
    observers->Add(std::move(writer));
  }
  return std::make_unique<RecordingBackend>(std::move(inner), std::move(observers));
}

std::optional<EmulatedChoice> ParseEmulatedChoice(const std::string& value) {
  EmulatedChoice choice;
  // A flag given without a value reads "true".
  if (value == "true" || value.empty()) {
    choice.devices.emplace_back();
    return choice;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    // For the last part comma is npos, and substr cuts the huge length down to the end of the
    // text. In "4455,:app" the parts are "4455" and ":app".
    const std::string part = value.substr(start, comma - start);
    // Between commas each device names its chip or :app at least.
    const std::optional<EmulatedChoice::Device> device = ParseOneDevice(part);
    if (!device || (part.empty() && value.find(',') != std::string::npos))
      return std::nullopt;
    choice.devices.push_back(*device);
    if (comma == std::string::npos)
      return choice;
    start = comma + 1;
  }
}

std::optional<std::string> AddEmulatedFaultTexts(EmulatedChoice& choice,
                                                 const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    auto parsed = ParseEmulatedFault(text);
    if (auto* error = std::get_if<std::string>(&parsed))
      return *error;
    EmulatedFault& fault = std::get<EmulatedFault>(parsed);
    if (fault.place) {
      bool known = false;
      for (std::size_t index = 0; index < choice.devices.size(); ++index)
        known = known || EmulatedLibrary::PlaceOf(index) == *fault.place;
      if (!known) {
        return "--emulated-fault " + text + ": no emulated device at " + *fault.place +
               " (emu-1 to " + EmulatedLibrary::PlaceOf(choice.devices.size() - 1) + ")";
      }
    }
    choice.faults.push_back(fault);
  }
  return std::nullopt;
}

namespace {

// The bench of --emulated with the backend over it, which owns it.
class OwnedBenchBackend : public BenchBackend {
 public:
  // The base keeps a reference to the bench, taken before the pointer moves into bench_; the bench
  // itself does not move.
  explicit OwnedBenchBackend(std::unique_ptr<EmulatedBench> bench)
      : BenchBackend(*bench), bench_(std::move(bench)) {}

 private:
  std::unique_ptr<EmulatedBench> bench_;
};

}  // namespace

std::unique_ptr<Backend> MakeEmulatedBench(const EmulatedChoice& choice) {
  auto bench =
      std::make_unique<EmulatedBench>(choice.devices.size(), EmulatedBench::Time::RealTime);
  std::vector<BenchBoard> fresh;
  for (std::size_t index = 0; index < choice.devices.size(); ++index) {
    const EmulatedChoice::Device& device = choice.devices[index];
    // Every board that arrives at the place has the place's faults.
    std::function<void(EmulatedDevice&)> prepare;
    if (!choice.faults.empty()) {
      prepare = [faults = choice.faults, place = EmulatedBench::PlaceOf(index)](
                    EmulatedDevice& board) { AddEmulatedFaults(board, place, faults); };
    }
    bench->PlugAt(
        index, std::chrono::seconds(1),
        BenchBoard{device.chip,
                   device.application ? DeviceMode::Application : DeviceMode::Bootloader, prepare});
    fresh.push_back(BenchBoard{device.chip, DeviceMode::Bootloader, prepare});
  }
  bench->SwapBoardsAfterWork(DeviceDuration{}, std::chrono::seconds(2), std::move(fresh));
  return std::make_unique<OwnedBenchBackend>(std::move(bench));
}

std::unique_ptr<Backend> MakeEmulatedBackend(const EmulatedChoice& choice) {
  EmulatedDeviceKeeping keeping;
  std::vector<std::unique_ptr<EmulatedDevice>> devices;
  for (std::size_t index = 0; index < choice.devices.size(); ++index) {
    const EmulatedChoice::Device& device = choice.devices[index];
    std::unique_ptr<EmulatedDevice> kept;
    if (choice.stateDirectory) {
      try {
        keeping.stateFiles.push_back(std::make_unique<DeviceStateFile>(
            *choice.stateDirectory, EmulatedLibrary::PlaceOf(index)));
        kept = keeping.stateFiles.back()->Load(device.chip);
      } catch (const DeviceStateError& error) {
        throw BackendRefused(error.kind() == DeviceStateError::Kind::InUse ? kCannotOpen : kUsage,
                             error.what());
      }
    }
    if (!kept) {
      const std::uint8_t version = DefaultBootloaderVersion(device.chip);
      kept = std::make_unique<EmulatedDevice>(
          device.chip, version,
          device.application ? DeviceMode::Application : DeviceMode::Bootloader);
    }
    if (choice.realTime) {
      keeping.clocks.push_back(std::make_unique<RealTimeClock>());
      kept->UseClock(*keeping.clocks.back());
    }
    AddEmulatedFaults(*kept, EmulatedLibrary::PlaceOf(index), choice.faults);
    devices.push_back(std::move(kept));
  }
  return std::make_unique<OwnedEmulatedBackend>(std::move(keeping), std::move(devices));
}

}  // namespace vantro::cli
