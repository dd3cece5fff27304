// The device side of a run, chosen when the program starts: libusb for real devices, or
// emulated devices in the process (--emulated), which count the time a real chip would take on
// their device clocks. Waits of the operations go through the backend: the emulated devices'
// clocks, or the wall clock.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/device_clock.h"
#include "emulator/emulated_bench.h"
#include "emulator/emulated_device.h"
#include "emulator/emulated_faults.h"
#include "emulator/emulated_library.h"
#include "trace/recording_library.h"
#include "transport/usb_library.h"

namespace vantro::cli {

class Backend {
 public:
  virtual ~Backend() = default;
  // The library that sees every device: for list, and for one command on one device.
  virtual UsbLibrary& library() = 0;
  // A library of its own for one session on the device at the place, on a thread of its own
  // beside the sessions on other devices: it sees only that device, as instance 0, so that a
  // device re-enumerating elsewhere on the bus never shifts it. Made on the thread that starts
  // the sessions; used by one session only.
  virtual std::unique_ptr<UsbLibrary> LibraryAt(const std::string& place) = 0;
  // The library of the place for a command on that one device (ChooseDevice): LibraryAt's,
  // which a recording keeps as the run's one session, going on from the library that found it.
  virtual std::unique_ptr<UsbLibrary> CommandLibraryAt(const std::string& place) {
    return LibraryAt(place);
  }
  // Waits for the device at the place (the hand-over's restart, the polls that follow it).
  virtual void Wait(const std::string& place, std::chrono::milliseconds duration) = 0;
  // The device time of the device at the place, where it is known.
  virtual std::optional<DeviceDuration> DeviceTime(const std::string& /*place*/) {
    return std::nullopt;
  }
  // The time that a recording of the exchanges counts for the library of the place (an empty
  // place: the library that sees every device): the wall clock, unless the devices keep a time
  // of their own.
  virtual TraceClock TraceClockAt(const std::string& /*place*/) { return WallTraceClock(); }
  // Called once the command has ended: keeps what must outlive the run (the emulated devices
  // of --emulated-state). The reason when that failed.
  virtual std::optional<std::string> Finish() { return std::nullopt; }
  // The time of a flashing station (watch): the wall clock, unless the bench keeps a time of
  // its own.
  virtual DeviceClock& StationClock() { return WallClock(); }
};

// A backend that cannot be made as asked: the exit status and the reason.
class BackendRefused : public std::runtime_error {
 public:
  BackendRefused(int status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Real devices through libusb, every library over one libusb context (one per session with a
// libusb before 1.0.27, see LibusbContext); waits are wall-clock sleeps.
std::unique_ptr<Backend> MakeLibusbBackend();

// Emulated devices at the places emu-1, emu-2, ...; each waits on its own clock.
class EmulatedBackend : public Backend {
 public:
  explicit EmulatedBackend(std::vector<EmulatedDevice*> devices);
  UsbLibrary& library() override { return library_; }
  std::unique_ptr<UsbLibrary> LibraryAt(const std::string& place) override;
  void Wait(const std::string& place, std::chrono::milliseconds duration) override;
  std::optional<DeviceDuration> DeviceTime(const std::string& place) override;
  // The device time of the device at the place; for the library that sees every device the
  // sum of all their times, which grows as the one device a command talks to spends time (a
  // command talks to one device at a time there).
  TraceClock TraceClockAt(const std::string& place) override;

 private:
  EmulatedDevice* DeviceAt(const std::string& place);

  std::vector<EmulatedDevice*> devices_;
  EmulatedLibrary library_;
};

// The boards of an emulated bench (watch --emulated, and tests), at the places emu-1, emu-2,
// ...; each board waits on its own clock, the station on the bench's.
class BenchBackend : public Backend {
 public:
  explicit BenchBackend(EmulatedBench& bench) : bench_(bench) {}
  UsbLibrary& library() override { return bench_.library(); }
  std::unique_ptr<UsbLibrary> LibraryAt(const std::string& place) override {
    return bench_.LibraryAt(place);
  }
  void Wait(const std::string& place, std::chrono::milliseconds duration) override {
    bench_.ClockAt(place).Wait(duration);
  }
  std::optional<DeviceDuration> DeviceTime(const std::string& place) override {
    return bench_.ClockAt(place).Now();
  }
  TraceClock TraceClockAt(const std::string& place) override {
    DeviceClock& clock = bench_.ClockAt(place);
    return TraceClock{[&clock] { return clock.Now(); }, "device"};
  }
  DeviceClock& StationClock() override { return bench_.clock(); }

 private:
  EmulatedBench& bench_;
};

// What --emulated asks for: one device or several on one bus, each with its chip and whether
// it runs application firmware.
struct EmulatedChoice {
  struct Device {
    Chip chip = Chip::Pic18F4550;
    bool application = false;
  };
  std::vector<Device> devices;
  // --emulated-state: the directory that keeps the devices between runs, if any.
  std::optional<std::string> stateDirectory;
  // --real-time: the devices take their time on the wall clock instead of counting it.
  bool realTime = false;
  // --emulated-fault: what each device (on the bench: each board that arrives) does wrong.
  std::vector<EmulatedFault> faults;
};

// Parses the value of --emulated: one device ("", "4550", "4455", each with ":app", or ":app"
// alone; "true" is the flag without a value), or several separated by commas
// ("4550,4455,4550:app").
std::optional<EmulatedChoice> ParseEmulatedChoice(const std::string& value);

// Adds the faults of --emulated-fault to the choice; the reason, for a usage error, when one
// does not parse or names a place that the choice has no device at.
std::optional<std::string> AddEmulatedFaultTexts(EmulatedChoice& choice,
                                                 const std::vector<std::string>& texts);

// The emulated devices as --emulated describes them (bootloader version 4 on the large chip,
// 5 on the small one, as the window's version rule expects), at the places emu-1, emu-2, ...,
// owned by the backend. With a state directory each device is the one its files there keep
// (made new when there are none) and is saved back by Finish; BackendRefused when the files
// do not fit (kUsage) or another process holds them (kCannotOpen).
std::unique_ptr<Backend> MakeEmulatedBackend(const EmulatedChoice& choice);

// The bench of watch --emulated, in real time: each device that --emulated describes arrives
// at its place 1 s after the start and, once its work has ended, leaves; a fresh blank chip of
// the same kind arrives at its place 2 s later.
std::unique_ptr<Backend> MakeEmulatedBench(const EmulatedChoice& choice);

// What to do with the record of every call of the USB library seam (-v, --trace).
struct RecordingChoice {
  // One line per exchange on this stream (standard error), beforeLine called before each.
  std::FILE* verbose = nullptr;
  std::function<void()> beforeLine;
  // The trace file, when one is asked for, and what its header says of the run.
  std::string traceFile;
  std::string program;
  std::vector<std::string> commandLine;
  // Told once when a write to the trace fails during the run: the message.
  std::function<void(const std::string&)> traceFailed;
};

// The backend with every library it hands out wrapped in the recording layer; nothing, with
// the reason in error, when the trace file cannot be written.
std::unique_ptr<Backend> RecordExchanges(std::unique_ptr<Backend> inner,
                                         const RecordingChoice& choice, std::string& error);

}  // namespace vantro::cli
