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
#include "tests/operations/operations_fixture.h"

namespace vantro::testing {

struct CliResult {
  int status = -1;
  std::string out;
  std::string err;
  Lines OutLines() const;
  Lines ErrLines() const;
};

// Runs vantro-cli with the arguments (without the program name) over the backend that
// makeBackend gives; stop, when set, is the Ctrl+C flag.
CliResult RunCliWith(const std::vector<std::string>& arguments,
                     const std::function<std::unique_ptr<cli::Backend>()>& makeBackend,
                     const std::atomic<bool>* stop = nullptr, bool errIsTerminal = false);

// A backend over devices that the test owns; it leaves them to the test when it goes.
std::unique_ptr<cli::Backend> BorrowDevices(std::vector<EmulatedDevice*> devices);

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
  const std::atomic<bool>* stop = nullptr;
  // Wraps the backend of each run (to disturb it), when set.
  std::function<std::unique_ptr<cli::Backend>(std::unique_ptr<cli::Backend>)> wrapBackend;
};

// A flat JSON object: its keys in order and the raw text of each value (strings unquoted and
// unescaped). Nothing when the text is no such object.
struct JsonObject {
  std::vector<std::string> keys;
  std::map<std::string, std::string> values;
  std::map<std::string, bool> isString;
};
std::optional<JsonObject> ParseFlatJsonObject(const std::string& text);

}  // namespace vantro::testing
