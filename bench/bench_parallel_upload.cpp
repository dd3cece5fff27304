// A whole upload (the full application area 0x0800..0x7FFF of a PIC18F4550: erase, write,
// read back, sign) on one device, against the same upload on four devices at once, each on its
// own thread with its own session, over the libusb backend and the umockdev bus. The devices
// run on real-time clocks, so every transfer takes as long as on a real chip's full-speed link
// and the run lasts seconds: one iteration each. Reports both wall times and their ratio
// (parallel really is parallel when four take little longer than one).
//
// The devices are emulated ones on a umockdev bus: run under umockdev-wrapper. Not part of
// the test run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/firmware_file.h"
#include "bench/fixed_file_reporter.h"
#include "emulator/emulated_device.h"
#include "operations/operations.h"
#include "operations/session.h"
#include "rigs/umockdev/umockdev_bus.h"
#include "transport/libusb_library.h"

namespace vantro {
namespace {

// One board on the bus and the session that flashes it, through a library bound to the
// board's place. The device starts off the bus until every board exists.
struct Board {
  explicit Board(const std::string& path) : window(path) {
    device.UseClock(clock);
    device.Detach();
  }
  RealTimeClock clock;
  EmulatedDevice device;
  UmockdevBus bus{device};
  LibusbLibrary library{std::make_shared<LibusbContext>(), bus.place()};
  FixedFileReporter window;
  Session session{library, window};
};

// Every board's library has heard of its board.
void AwaitListed(std::vector<std::unique_ptr<Board>>& boards) {
  for (auto& board : boards) {
    while (board->library.DevicePlaces("vid_04d8&pid_ff0b").empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Detection, then the upload; true when it ended signed.
bool Flash(Board& board) {
  CheckForUsbKolvat(board.session);
  if (!board.session.detection.bootloaderFound)
    return false;
  UploadFirmware(board.session, board.window.target());
  auto lock = board.bus.Lock();
  return board.device.IsSigned();
}

// Seconds of wall time for flashing `count` boards at once, one thread each; nullopt when one
// of them failed.
std::optional<double> FlashInParallel(int count, const std::string& path) {
  std::vector<std::unique_ptr<Board>> boards;
  for (int i = 0; i < count; ++i)
    boards.push_back(std::make_unique<Board>(path));
  for (auto& board : boards)
    board->bus.Plug(DeviceMode::Bootloader);
  AwaitListed(boards);

  std::vector<char> flashed(boards.size(), 0);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < boards.size(); ++i)
    threads.emplace_back([&, i] { flashed[i] = Flash(*boards[i]) ? 1 : 0; });
  for (std::thread& thread : threads)
    thread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const char ok : flashed) {
    if (!ok)
      return std::nullopt;
  }
  return seconds;
}

void BM_OneAgainstFourBoards(benchmark::State& state) {
  if (!UmockdevBus::Available()) {
    state.SkipWithError("run this benchmark under umockdev-wrapper");
    return;
  }
  const std::filesystem::path path = WriteFirmwareFile("vantro-bench-parallel.hex");
  std::optional<double> one;
  std::optional<double> four;
  for (auto _ : state) {
    one = FlashInParallel(1, path.string());
    four = FlashInParallel(4, path.string());
  }
  std::filesystem::remove(path);
  if (!one || !four) {
    state.SkipWithError("an upload did not end signed");
    return;
  }
  state.counters["one_s"] = *one;
  state.counters["four_s"] = *four;
  state.counters["ratio"] = *four / *one;
}
BENCHMARK(BM_OneAgainstFourBoards)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vantro

BENCHMARK_MAIN();
