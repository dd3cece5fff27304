/*
 * Runs vantro-cli inside the test process: the arguments become an argv, cli::RunCli writes to two
 * scratch files, and their text comes back with the status. CliBusTest::Run lends the fixture's
 * devices to a new backend for each run, so what one run does to a device is still there in the
 * next. Tests disturb a run by wrapping the libraries its backend hands out, as
 * InterruptAfterWrites does. Replay takes the same path with a recorded trace in place of devices.
 */
#include "tests/cli/cli_fixture.h"
#include "core/json_text.h"
#include "core/platform.h"
#include "tests/support/scratch_file.h"
#include "tests/support/text_file.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <stdlib.h>

namespace vantro::testing {
namespace {

// Sets the stop flag at the write that takes the last of a count shared with other libraries. That
// write is still passed on, so the flag is already set when its packet goes out.
class InterruptingLibrary : public ForwardingLibrary {
 public:
  InterruptingLibrary(std::unique_ptr<UsbLibrary> inner,
                      std::shared_ptr<std::atomic<std::size_t>> writesLeft, std::atomic<bool>& stop)
      : ForwardingLibrary(std::move(inner)), writesLeft_(std::move(writesLeft)), stop_(stop) {}
  std::uint32_t MPUSBWrite(PipeHandle pipe, const void* data, std::uint32_t length,
                           std::uint32_t* sent, std::uint32_t timeoutMs) override {
    std::size_t left = writesLeft_->load();
    // A failed exchange reloads left, so the loop ends with the value this write took, or with 0
    // when none remained. From 2, the first write sees 2 and the second sees 1 and sets stop;
    // later ones see 0. Of several threads, just one can see 1. A count that starts at 0 sets
    // nothing.
    while (left > 0 && !writesLeft_->compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1)
      stop_ = true;
    return ForwardingLibrary::MPUSBWrite(pipe, data, length, sent, timeoutMs);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> writesLeft_;
  std::atomic<bool>& stop_;
};

class BorrowedBackend : public cli::EmulatedBackend {
 public:
  using cli::EmulatedBackend::EmulatedBackend;
};

}  // namespace

Firmware SampleFirmware() {
  Firmware firmware;
  firmware.Fill(0x0800, PatternBytes(0x300, 11));
  firmware.Fill(0x4000, PatternBytes(0x21, 12));
  return firmware;
}

// The end address is included, and addresses outside the firmware's data are compared too, against
// what Expected gives for them.
bool AreaEquals(const EmulatedDevice& device, const Firmware& firmware, std::uint32_t end) {
  for (std::uint32_t a = 0x0800; a <= end; ++a) {
    if (device.FlashByte(a) != firmware.Expected(a))
      return false;
  }
  return true;
}

// A final line end adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b".
Lines SplitLines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

Lines CliResult::OutLines() const {
  return SplitLines(out);
}

Lines CliResult::ErrLines() const {
  return SplitLines(err);
}

std::unique_ptr<cli::Backend> BorrowDevices(std::vector<EmulatedDevice*> devices) {
  return std::make_unique<BorrowedBackend>(std::move(devices));
}

CliResult RunCliWith(const std::vector<std::string>& arguments,
                     const std::function<std::unique_ptr<cli::Backend>()>& makeBackend,
                     std::atomic<bool>* stop, bool errIsTerminal, cli::ProgressDisplay::Clock clock,
                     std::size_t terminalWidth) {
  // Holds pointers into the caller's strings, which must stay unchanged until RunCli returns.
  std::vector<const char*> argv{"vantro-cli"};
  for (const std::string& argument : arguments)
    argv.push_back(argument.c_str());
  std::FILE* out = ScratchFile();
  std::FILE* err = ScratchFile();
  if (out == nullptr || err == nullptr)
    throw std::runtime_error("no temporary file");
  cli::CliEnvironment environment;
  environment.out = out;
  environment.err = err;
  environment.errIsTerminal = errIsTerminal;
  environment.stop = stop;
  if (clock)
    environment.clock = std::move(clock);
  if (terminalWidth != 0)
    environment.terminalWidth = [terminalWidth] { return terminalWidth; };
  environment.openBackend = [&](const std::optional<cli::EmulatedChoice>& emulated) {
    // --emulated stands for its own device, as in the program.
    return emulated ? cli::MakeEmulatedBackend(*emulated) : makeBackend();
  };
  CliResult result;
  result.status = cli::RunCli(static_cast<int>(argv.size()), argv.data(), environment);
  result.out = ScratchText(out);
  result.err = ScratchText(err);
  std::fclose(out);
  std::fclose(err);
  return result;
}

std::chrono::steady_clock::time_point EightPointThreeSecondsPerReading() {
  // Counts up before use and is not reset between tests, so only the difference between two
  // readings on a thread means anything: 8.3 s for neighbours.
  thread_local int readings = 0;
  return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(8300) * ++readings;
}

WrappingBackend::WrappingBackend(std::unique_ptr<cli::Backend> inner, Wrap wrap)
    : inner_(std::move(inner)), wrap_(std::move(wrap)) {
  // The forwarder only refers to the inner backend's library. It relies on the member order:
  // inner_ and wrap_ are ready before this line, and library_ is destroyed before inner_.
  library_ = wrap_("", std::make_unique<ForwardingLibrary>(inner_->library()));
}

std::unique_ptr<cli::Backend> InterruptAfterWrites(std::unique_ptr<cli::Backend> inner,
                                                   std::size_t writes, std::atomic<bool>& stop) {
  // Made once, outside the lambda, so that the libraries of all sessions count down together.
  auto writesLeft = std::make_shared<std::atomic<std::size_t>>(writes);
  return std::make_unique<WrappingBackend>(
      std::move(inner),
      [writesLeft, &stop](const std::string&, std::unique_ptr<UsbLibrary> library) {
        return std::make_unique<InterruptingLibrary>(std::move(library), writesLeft, stop);
      });
}

CliBusTest::CliBusTest() {
  directory = platform::MakeTemporaryFolder("vantro-cli-");
  if (directory.empty())
    throw std::runtime_error("no temporary directory");
  // Readable by the unprivileged user that some tests become.
  std::filesystem::permissions(directory, std::filesystem::perms::all);
}

CliBusTest::~CliBusTest() {
  // With an error code, a folder that cannot be removed does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

EmulatedDevice& CliBusTest::AddDevice(Chip chip, std::uint8_t version, DeviceMode mode) {
  devices.push_back(std::make_unique<EmulatedDevice>(chip, version, mode));
  // The device lives on the heap, so the reference stays valid as more are added, until devices
  // drops it.
  return *devices.back();
}

CliResult CliBusTest::Run(const std::vector<std::string>& arguments) {
  return RunCliWith(
      arguments,
      [this] {
        std::vector<EmulatedDevice*> borrowed;
        for (const auto& device : devices)
          borrowed.push_back(device.get());
        std::unique_ptr<cli::Backend> backend = BorrowDevices(std::move(borrowed));
        return wrapBackend ? wrapBackend(std::move(backend)) : std::move(backend);
      },
      stop, errIsTerminal, clock, terminalWidth);
}

std::string CliBusTest::WriteFile(const std::string& name, const std::string& text) {
  return WriteTextFile(directory / name, text);
}

// Looks only at the fixture's own devices, not at one that --emulated opened, and is true when
// there are none.
bool CliBusTest::NoPacketSent() const {
  for (const auto& device : devices) {
    if (!device->receivedPackets().empty())
      return false;
  }
  return true;
}

std::unique_ptr<UsbLibrary> ReplayBackend::LibraryAt(const std::string&) {
  ADD_FAILURE() << "a replayed run has one session";
  // After the failure is recorded, an empty trace lets the run go on without a null library.
  return std::make_unique<TraceLibrary>(Trace{});
}

Replayed Replay(const Trace& trace, const std::vector<std::string>& arguments) {
  TraceLibrary library(trace);
  Replayed replayed;
  replayed.result =
      RunCliWith(arguments, [&library] { return std::make_unique<ReplayBackend>(library); });
  replayed.difference = library.difference();
  replayed.callsLeft = library.callsLeft();
  return replayed;
}

std::optional<JsonObject> ParseFlatJsonObject(const std::string& text) {
  const std::optional<::vantro::JsonObject> parsed = ParseJsonObject(text);
  if (!parsed)
    return std::nullopt;
  JsonObject object;
  for (const JsonMember& member : parsed->members) {
    const bool isString = member.value.type == ::vantro::JsonValue::Type::String;
    object.keys.push_back(member.key);
    // The number 5 and the string "5" both become the text 5 here; isString tells them apart.
    object.values[member.key] = isString ? member.value.text : member.value.raw;
    object.isString[member.key] = isString;
  }
  return object;
}

}  // namespace vantro::testing
