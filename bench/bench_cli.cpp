// vantro-cli against the window's way of doing the same work.
//
// BM_DeviceTimeOfTheSample: the device time (virtual clock of the emulated device) of the
// terminal's upload of samples/blink-demo.hex, which leaves out the writes of blank blocks,
// against the window's upload of the same file, which writes every block. Both erase every
// block and read the whole area back. The exchanges of each kind are reported as well.
//
// BM_WholeProcess: the whole process `vantro-cli --emulated --quiet upload` of a full 32 KiB
// image against `vantro-image` loading the same file, so that what the terminal program adds
// beyond the load shows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_paths.h"
#include "bench/firmware_file.h"
#include "bench/fixed_file_reporter.h"
#include "cli/cli_app.h"
#include "emulator/emulated_device.h"
#include "emulator/emulated_library.h"
#include "operations/operations.h"
#include "operations/session.h"

extern char** environ;

namespace vantro {
namespace {

struct UploadCost {
  double deviceSeconds = 0;
  std::size_t erases = 0;
  std::size_t writes = 0;
  std::size_t reads = 0;
};

UploadCost CostOf(EmulatedDevice& device) {
  UploadCost cost;
  cost.deviceSeconds = std::chrono::duration<double>(device.clock().Now()).count();
  for (const auto& packet : device.receivedPackets()) {
    cost.erases += packet[0] == 0x03;
    cost.writes += packet[0] == 0x02;
    cost.reads += packet[0] == 0x01;
  }
  return cost;
}

UploadCost WindowUpload() {
  EmulatedDevice device;
  EmulatedLibrary library(device);
  FixedFileReporter window(VANTRO_SAMPLE_HEX);
  Session session(library, window);
  CheckForUsbKolvat(session);
  UploadFirmware(session, window.target());
  return CostOf(device);
}

UploadCost TerminalUpload() {
  EmulatedDevice device;
  std::FILE* devnull = std::fopen("/dev/null", "w");
  cli::CliEnvironment environment;
  environment.out = devnull;
  environment.err = devnull;
  environment.openBackend = [&](const std::optional<cli::EmulatedChoice>&) {
    return std::unique_ptr<cli::Backend>(
        std::make_unique<cli::EmulatedBackend>(std::vector<EmulatedDevice*>{&device}));
  };
  const char* argv[] = {"vantro-cli", "upload", VANTRO_SAMPLE_HEX};
  const int status = cli::RunCli(3, argv, environment);
  std::fclose(devnull);
  if (status != 0)
    return {};
  return CostOf(device);
}

void BM_DeviceTimeOfTheSample(benchmark::State& state) {
  UploadCost window;
  UploadCost terminal;
  for (auto _ : state) {
    window = WindowUpload();
    terminal = TerminalUpload();
  }
  if (terminal.reads == 0) {
    state.SkipWithError("the terminal's upload failed");
    return;
  }
  state.counters["window_device_s"] = window.deviceSeconds;
  state.counters["cli_device_s"] = terminal.deviceSeconds;
  if (window.deviceSeconds > 0)
    state.counters["device_time_ratio"] = terminal.deviceSeconds / window.deviceSeconds;
  state.counters["window_writes"] = static_cast<double>(window.writes);
  state.counters["cli_writes"] = static_cast<double>(terminal.writes);
  state.counters["cli_erases"] = static_cast<double>(terminal.erases);
  state.counters["cli_reads"] = static_cast<double>(terminal.reads);
  const double windowExchanges = static_cast<double>(window.erases + window.writes + window.reads);
  const double cliExchanges =
      static_cast<double>(terminal.erases + terminal.writes + terminal.reads);
  state.counters["exchange_ratio"] = cliExchanges / windowExchanges;
}
BENCHMARK(BM_DeviceTimeOfTheSample)->Unit(benchmark::kMillisecond);

// Runs the program to its end; its exit status.
int RunProcess(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_WholeProcess(benchmark::State& state) {
  const std::filesystem::path path = WriteFirmwareFile("vantro-bench-cli.hex");
  const bool cli = state.range(0) == 1;
  for (auto _ : state) {
    const int status =
        cli ? RunProcess({VANTRO_CLI_PROGRAM, "--emulated", "--quiet", "upload", path.string()})
            : RunProcess({VANTRO_IMAGE_PROGRAM, path.string()});
    if (status != 0) {
      state.SkipWithError("the program failed");
      break;
    }
  }
  state.SetLabel(cli ? "vantro-cli --emulated upload" : "vantro-image");
  std::filesystem::remove(path);
}
BENCHMARK(BM_WholeProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace vantro

BENCHMARK_MAIN();
