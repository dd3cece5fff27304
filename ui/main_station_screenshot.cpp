// vantro-station-screenshot: opens the station window over an emulated bench in real time (two
// places; the board at emu-2 reads its flash back changed, as --emulated-fault emu-2=changed
// makes it), starts a job that flashes the HEX file, and saves pictures of the window when it
// waits for boards, while a board is being flashed, at the first PASS and at the first FAIL.
// Usage: vantro-station-screenshot OUTPUT-DIR HEX-FILE
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/sha256.h"
#include "emulator/emulated_bench.h"
#include "ui/program.h"
#include "ui/station_options.h"
#include "ui/station_window.h"

namespace {

using namespace std::chrono_literals;

void Settle(int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds)
    QApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool Save(QWidget& window, const QString& path) {
  const bool saved = window.grab().save(path, "PNG");
  std::fprintf(stderr, "%s %s\n", saved ? "wrote" : "could not write", qPrintable(path));
  return saved;
}

// Runs the events until the condition holds, or false after 60 s.
template <typename Condition>
bool Await(Condition done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 60000)
      return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vantro-station-screenshot OUTPUT-DIR HEX-FILE\n");
    return 2;
  }
  QApplication application(argc, argv);
  vantro::PrepareApplication(application);
  const QString output = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(output);

  // The job, in a folder of its own beside the pictures' (not kept).
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / "vantro-station-screenshot";
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ifstream in(argv[2], std::ios::binary);
  std::ostringstream firmware;
  firmware << in.rdbuf();
  std::ofstream(folder / "blink-demo.hex", std::ios::binary) << firmware.str();
  std::ofstream(folder / "blink.vantro-job", std::ios::binary)
      << R"({"name":"blink demo, line 2","firmware":"blink-demo.hex","sha256":")"
      << vantro::Sha256Hex(firmware.str())
      << R"(","log":"boards.jsonl","serial":"0x7FF0:1000","station":"bench 2","lot":"L-9"})";

  vantro::EmulatedBench bench(2, vantro::EmulatedBench::Time::RealTime);
  const auto faults = std::vector<vantro::EmulatedFault>{
      std::get<vantro::EmulatedFault>(vantro::ParseEmulatedFault("emu-2=changed"))};
  vantro::BenchBoard good;
  vantro::BenchBoard bad;
  bad.prepare = [faults](vantro::EmulatedDevice& device) {
    vantro::AddEmulatedFaults(device, "emu-2", faults);
  };
  bench.PlugAt(0, 2s, good);
  bench.PlugAt(1, 2s, bad);
  bench.SwapBoardsAfterWork(vantro::DeviceDuration{}, 2s,
                            std::vector<vantro::BenchBoard>{good, bad}, 1);
  vantro::StationSource source{
      bench.library(), [&](const std::string& place) { return bench.LibraryAt(place); },
      bench.clock(),
      [&](const std::string& place, std::chrono::milliseconds duration) {
        bench.ClockAt(place).Wait(duration);
      },
      [&](const std::string& place) -> std::optional<vantro::DeviceDuration> {
        return bench.ClockAt(place).Now();
      }};

  int status = 0;
  {
    vantro::StationWindow window(source);
    window.resize(1000, 640);
    window.show();
    window.OpenJob(QString::fromStdString((folder / "blink.vantro-job").string()));
    window.findChild<QLineEdit*>("operator")->setText(QStringLiteral("A. Operator"));
    window.StartOrStop();
    Settle(500);
    bool saved = Save(window, output + "/station-waiting.png");
    auto tile = [&](const char* place) { return window.handlers().Tile(place); };
    saved =
        Await([&] {
          const vantro::TileView* one = tile("emu-1");
          return one != nullptr && one->state == vantro::TileState::Flashing && one->percent >= 40;
        }) &&
        Save(window, output + "/station-flashing.png") && saved;
    saved = Await([&] {
              const vantro::TileView* one = tile("emu-1");
              return one != nullptr && one->state == vantro::TileState::Pass;
            }) &&
            (Settle(100), Save(window, output + "/station-pass.png")) && saved;
    saved = Await([&] {
              const vantro::TileView* two = tile("emu-2");
              return two != nullptr && two->state == vantro::TileState::Fail;
            }) &&
            (Settle(100), Save(window, output + "/station-fail.png")) && saved;
    status = saved ? 0 : 1;
    window.StartOrStop();
    Await([&] { return !window.handlers().running(); });
  }
  fs::remove_all(folder);
  return status;
}
