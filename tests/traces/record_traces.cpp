// vantro-record-traces: records the traces of tests/traces/ anew, with vantro-cli's own --trace,
// from emulated devices (some with a fault), in device time. Run it from the top of the source
// tree, so that the command lines in the traces name the files as the tests do:
//   build/dev/tests/cli/vantro-record-traces
// Each trace's command is what vantro-cli was given; the device (and its fault) is named here
// and in tests/traces/README.md.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/backend.h"
#include "cli/cli_app.h"
#include "emulator/emulated_device.h"

namespace {

using vantro::EmulatedDevice;
using vantro::Fault;
using vantro::FaultKind;

struct Recording {
  const char* name;  // tests/traces/NAME.jsonl
  std::vector<std::string> arguments;
  std::function<void(EmulatedDevice&)> prepare;
};

int Record(const Recording& recording) {
  EmulatedDevice device;
  if (recording.prepare)
    recording.prepare(device);
  const std::string file = std::string("tests/traces/") + recording.name + ".jsonl";
  std::vector<std::string> arguments{"vantro-cli", "--trace", file};
  arguments.insert(arguments.end(), recording.arguments.begin(), recording.arguments.end());
  std::vector<const char*> argv;
  for (const std::string& argument : arguments)
    argv.push_back(argument.c_str());

  std::FILE* quiet = std::fopen("/dev/null", "w");
  vantro::cli::CliEnvironment environment;
  environment.out = quiet;
  environment.err = quiet;
  environment.openBackend = [&device](const std::optional<vantro::cli::EmulatedChoice>&) {
    return std::make_unique<vantro::cli::EmulatedBackend>(std::vector<EmulatedDevice*>{&device});
  };
  const int status = vantro::cli::RunCli(static_cast<int>(argv.size()), argv.data(), environment);
  std::fclose(quiet);
  std::printf("%s: status %d\n", file.c_str(), status);
  return status;
}

}  // namespace

int main() {
  constexpr auto kWriteFlash = std::uint8_t{0x02};
  constexpr auto kReadFlash = std::uint8_t{0x01};
  constexpr auto kActivateBootloader = std::uint8_t{0x5A};
  const std::string hex = "samples/blink-demo.hex";
  const std::vector<Recording> recordings = {
      {"detect-4550", {"detect"}, nullptr},
      {"upload-blink-demo", {"upload", hex, "--reset"}, nullptr},
      {"upload-stalled-read",
       {"upload", hex},
       [](EmulatedDevice& device) {
         device.AddFault(Fault::OnCommand(kWriteFlash, 0x0900, FaultKind::StallRead));
       }},
      {"upload-device-leaves",
       {"upload", hex},
       [](EmulatedDevice& device) {
         device.AddFault(Fault::OnCommand(kWriteFlash, 0x0A00, FaultKind::Detach));
       }},
      {"activate-late-reply",
       {"activate"},
       [](EmulatedDevice& device) {
         device.Attach(vantro::DeviceMode::Application);
         device.AddFault(
             Fault::OnCommand(kActivateBootloader, std::nullopt, FaultKind::TimeOutRead));
       }},
      {"read-short-reply",
       {"read", "--range", "0x0900-0x093F", "--read-size", "16", "read.hex"},
       [](EmulatedDevice& device) {
         Fault fault = Fault::OnCommand(kReadFlash, 0x0900, FaultKind::ShortReply);
         fault.length = 9;
         device.AddFault(fault);
       }},
  };
  for (const Recording& recording : recordings)
    Record(recording);
  return 0;
}
