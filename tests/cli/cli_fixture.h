// What the vantro-cli tests share: the program run in the test process over emulated devices
// on one bus (places emu-1, emu-2, ...), its standard output and error caught in files, and a
// tiny JSON reader for the objects it writes. A run takes any backend, so that the same tests
// can run over libusb and a umockdev bus of several devices.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/backend.h"
#include "cli/cli_app.h"
#include "emulator/emulated_device.h"
#include "rigs/replay/trace_library.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/upload_log.h"
#include "transport/command_packets.h"

namespace vantro::testing {

inline constexpr auto kReadFlash = static_cast<std::uint8_t>(Command::ReadFlash);
inline constexpr auto kWriteFlash = static_cast<std::uint8_t>(Command::WriteFlash);
inline constexpr auto kEraseFlash = static_cast<std::uint8_t>(Command::EraseFlash);
inline constexpr auto kSignFirmware = static_cast<std::uint8_t>(Command::SignFirmware);
inline constexpr auto kActivateBootloader = static_cast<std::uint8_t>(Command::ActivateBootloader);

// The log lines of an upload from the file's selection on, when it verified.

// Firmware at the start of the application area and in the middle of it.
Firmware SampleFirmware();

// The chip's application area, 0x0800 to `end`, holds the firmware.
bool AreaEquals(const EmulatedDevice& device, const Firmware& firmware, std::uint32_t end);

// The lines of a text, without their line ends.
Lines SplitLines(const std::string& text);

struct CliResult {
  int status = -1;
  std::string out;
  std::string err;
  Lines OutLines() const;
  Lines ErrLines() const;
};

// Runs vantro-cli with the arguments (without the program name) over the backend that
// makeBackend gives; stop, when set, is the Ctrl+C flag; clock, when set, the program's clock.
CliResult RunCliWith(const std::vector<std::string>& arguments,
                     const std::function<std::unique_ptr<cli::Backend>()>& makeBackend,
                     std::atomic<bool>* stop = nullptr, bool errIsTerminal = false,
                     cli::ProgressDisplay::Clock clock = {}, std::size_t terminalWidth = 0);

// Each thread's own clock, which advances 8.3 s at every reading: what a device's run takes in
// the summary line of a run over all devices.
std::chrono::steady_clock::time_point EightPointThreeSecondsPerReading();

// A library that passes every call on to another, for tests to watch or disturb the calls; it
// may own the library it passes them to.
class ForwardingLibrary : public UsbLibrary {
 public:
  explicit ForwardingLibrary(UsbLibrary& inner) : inner_(inner) {}
  explicit ForwardingLibrary(std::unique_ptr<UsbLibrary> owned)
      : owned_(std::move(owned)), inner_(*owned_) {}
  std::uint32_t MPUSBGetDLLVersion() override { return inner_.MPUSBGetDLLVersion(); }
  std::uint32_t MPUSBGetDeviceCount(const char* id) override {
    return inner_.MPUSBGetDeviceCount(id);
  }
  PipeHandle MPUSBOpen(std::uint32_t instance, const char* id, const char* endpoint,
                       std::uint32_t direction, std::uint32_t reserved) override {
    return inner_.MPUSBOpen(instance, id, endpoint, direction, reserved);
  }
  std::uint32_t MPUSBRead(PipeHandle pipe, void* data, std::uint32_t length, std::uint32_t* read,
                          std::uint32_t timeoutMs) override {
    return inner_.MPUSBRead(pipe, data, length, read, timeoutMs);
  }
  std::uint32_t MPUSBWrite(PipeHandle pipe, const void* data, std::uint32_t length,
                           std::uint32_t* sent, std::uint32_t timeoutMs) override {
    return inner_.MPUSBWrite(pipe, data, length, sent, timeoutMs);
  }
  bool MPUSBClose(PipeHandle pipe) override { return inner_.MPUSBClose(pipe); }
  std::uint32_t GetLastError() const override { return inner_.GetLastError(); }
  std::vector<std::string> DevicePlaces(const char* id) override { return inner_.DevicePlaces(id); }
  bool WaitForPlacesChange(const char* id, std::chrono::milliseconds timeout) override {
    return inner_.WaitForPlacesChange(id, timeout);
  }
  void EndOperation() override { inner_.EndOperation(); }

  UsbLibrary& inner() { return inner_; }

 private:
  std::unique_ptr<UsbLibrary> owned_;
  UsbLibrary& inner_;
};

// A backend that passes everything on to another, with the libraries of the program (the one
// that sees every device, and each session's own) wrapped by the test.
class WrappingBackend : public cli::Backend {
 public:
  // Wraps a library; place is empty for the library that sees every device.
  using Wrap = std::function<std::unique_ptr<UsbLibrary>(const std::string& place,
                                                         std::unique_ptr<UsbLibrary> library)>;
  WrappingBackend(std::unique_ptr<cli::Backend> inner, Wrap wrap);
  UsbLibrary& library() override { return *library_; }
  std::unique_ptr<UsbLibrary> LibraryAt(const std::string& place) override {
    return wrap_(place, inner_->LibraryAt(place));
  }
  std::unique_ptr<UsbLibrary> CommandLibraryAt(const std::string& place) override {
    return wrap_(place, inner_->CommandLibraryAt(place));
  }
  void Wait(const std::string& place, std::chrono::milliseconds duration) override {
    inner_->Wait(place, duration);
  }
  std::optional<DeviceDuration> DeviceTime(const std::string& place) override {
    return inner_->DeviceTime(place);
  }
  TraceClock TraceClockAt(const std::string& place) override { return inner_->TraceClockAt(place); }
  DeviceClock& StationClock() override { return inner_->StationClock(); }

 private:
  std::unique_ptr<cli::Backend> inner_;
  Wrap wrap_;
  std::unique_ptr<UsbLibrary> library_;
};

// A backend over devices that the test owns; it leaves them to the test when it goes.
std::unique_ptr<cli::Backend> BorrowDevices(std::vector<EmulatedDevice*> devices);

// The backend, with Ctrl+C pressed (stop set) once a number of packets has gone out, counted
// over the libraries of every session.
std::unique_ptr<cli::Backend> InterruptAfterWrites(std::unique_ptr<cli::Backend> inner,
                                                   std::size_t writes, std::atomic<bool>& stop);

// Emulated devices on one bus, and runs of the program over them.
class CliBusTest : public ::testing::Test {
 protected:
  CliBusTest();
  ~CliBusTest() override;

  // Adds a device at the next place (emu-1, emu-2, ...).
  EmulatedDevice& AddDevice(Chip chip = Chip::Pic18F4550, std::uint8_t version = 4,
                            DeviceMode mode = DeviceMode::Bootloader);

  CliResult Run(const std::vector<std::string>& arguments);

  std::string WriteFile(const std::string& name, const std::string& text);
  std::string PathOf(const std::string& name) const { return (directory / name).string(); }
  // No device has received a single packet.
  bool NoPacketSent() const;

  std::vector<std::unique_ptr<EmulatedDevice>> devices;
  std::filesystem::path directory;
  std::atomic<bool>* stop = nullptr;
  cli::ProgressDisplay::Clock clock;
  // Standard error as a terminal of this width (when not 0).
  bool errIsTerminal = false;
  std::size_t terminalWidth = 0;
  // Wraps the backend of each run (to disturb it), when set.
  std::function<std::unique_ptr<cli::Backend>(std::unique_ptr<cli::Backend>)> wrapBackend;
};

// The program over a device that answers from a trace, waiting on a clock of its own.
class ReplayBackend : public cli::Backend {
 public:
  explicit ReplayBackend(TraceLibrary& library) : library_(library) {}
  UsbLibrary& library() override { return library_; }
  std::unique_ptr<UsbLibrary> LibraryAt(const std::string& place) override;
  // A replay follows one session: the command's library is the trace's.
  std::unique_ptr<UsbLibrary> CommandLibraryAt(const std::string&) override {
    return std::make_unique<ForwardingLibrary>(library_);
  }
  void Wait(const std::string&, std::chrono::milliseconds duration) override {
    clock_.Wait(duration);
  }

 private:
  TraceLibrary& library_;
  VirtualClock clock_;
};

// A run of the program with these arguments against the trace, and how far it followed it.
struct Replayed {
  CliResult result;
  std::optional<std::string> difference;
  std::size_t callsLeft = 0;
};
Replayed Replay(const Trace& trace, const std::vector<std::string>& arguments);

// A flat JSON object (core/json_text.h) as the terminal's tests compare it: its keys in order
// and the text of each value (strings unquoted and unescaped, any other value as written, an
// array of strings too). Nothing when the text is no such object.
struct JsonObject {
  std::vector<std::string> keys;
  std::map<std::string, std::string> values;
  std::map<std::string, bool> isString;
};
std::optional<JsonObject> ParseFlatJsonObject(const std::string& text);

}  // namespace vantro::testing
