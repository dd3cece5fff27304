// vantro-station: the flashing station's window over the USB bus (libusb), or with --emulated
// over the emulated bench, whose boards an operator plugs in and takes out as at a real bench,
// in real time.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <thread>

#include "core/device_clock.h"
#include "core/version.h"
#include "emulator/emulated_bench.h"
#include "transport/libusb_library.h"
#include "ui/program.h"
#include "ui/station_options.h"
#include "ui/station_window.h"
#include "ui/termination_signals.h"

namespace {

using vantro::BenchBoard;
using vantro::DeviceMode;
using vantro::EmulatedBench;

// The faults of the command line that a board at the place takes.
std::function<void(vantro::EmulatedDevice&)> FaultsAt(
    const std::string& place, const std::vector<vantro::EmulatedFault>& faults) {
  if (faults.empty())
    return {};
  return [place, faults](vantro::EmulatedDevice& device) {
    vantro::AddEmulatedFaults(device, place, faults);
  };
}

int Usage(const std::string& what) {
  std::fprintf(stderr, "vantro-station: %s. See vantro-station --help.\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed =
      vantro::ParseStationCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (const auto* error = std::get_if<std::string>(&parsed))
    return Usage(*error);
  const vantro::StationCommandLine& line = std::get<vantro::StationCommandLine>(parsed);
  if (line.help) {
    std::fputs(vantro::StationHelp().c_str(), stdout);
    return 0;
  }
  if (line.version) {
    std::printf("vantro-station %.*s\n", static_cast<int>(vantro::kVersion.size()),
                vantro::kVersion.data());
    return 0;
  }
  for (const vantro::EmulatedFault& fault : line.faults) {
    if (fault.place && (!line.emulated || [&] {
          for (std::size_t index = 0; index < line.emulated->size(); ++index) {
            if (EmulatedBench::PlaceOf(index) == *fault.place)
              return false;
          }
          return true;
        }()))
      return Usage("--emulated-fault: no emulated place " + *fault.place + " (emu-1 to " +
                   EmulatedBench::PlaceOf(line.emulated ? line.emulated->size() - 1 : 0) + ")");
  }

  QApplication application(argc, argv);
  vantro::PrepareApplication(application);
  application.setApplicationName(QStringLiteral("Vantro station"));
  application.setDesktopFileName(QStringLiteral("vantro-station"));

  std::unique_ptr<EmulatedBench> bench;
  std::shared_ptr<vantro::LibusbContext> context;
  std::unique_ptr<vantro::LibusbLibrary> bus;
  std::unique_ptr<vantro::StationSource> source;
  if (line.emulated) {
    bench = std::make_unique<EmulatedBench>(line.emulated->size(), EmulatedBench::Time::RealTime);
    std::vector<BenchBoard> fresh;
    for (std::size_t index = 0; index < line.emulated->size(); ++index) {
      const vantro::BenchPlace& place = (*line.emulated)[index];
      const auto faults = FaultsAt(EmulatedBench::PlaceOf(index), line.faults);
      bench->PlugAt(
          index, std::chrono::seconds(1),
          BenchBoard{place.chip,
                     place.application ? DeviceMode::Application : DeviceMode::Bootloader, faults});
      fresh.push_back(BenchBoard{place.chip, DeviceMode::Bootloader, faults});
    }
    // The operator takes a board out when its work has ended and puts a fresh one in 2 s later.
    bench->SwapBoardsAfterWork(vantro::DeviceDuration{}, std::chrono::seconds(2), std::move(fresh));
    EmulatedBench& owned = *bench;
    source = std::make_unique<vantro::StationSource>(vantro::StationSource{
        owned.library(), [&owned](const std::string& place) { return owned.LibraryAt(place); },
        owned.clock(),
        [&owned](const std::string& place, std::chrono::milliseconds duration) {
          owned.ClockAt(place).Wait(duration);
        },
        [&owned](const std::string& place) -> std::optional<vantro::DeviceDuration> {
          return owned.ClockAt(place).Now();
        }});
  } else {
    context = std::make_shared<vantro::LibusbContext>();
    bus = std::make_unique<vantro::LibusbLibrary>(context);
    source = std::make_unique<vantro::StationSource>(vantro::StationSource{
        *bus,
        [context](const std::string& place) {
          // One context for the station where libusb lets threads share it.
          return std::make_unique<vantro::LibusbLibrary>(
              vantro::LibusbContext::SharedAcrossThreads()
                  ? context
                  : std::make_shared<vantro::LibusbContext>(),
              place);
        },
        vantro::WallClock(),
        [](const std::string&, std::chrono::milliseconds duration) {
          std::this_thread::sleep_for(duration);
        },
        [](const std::string&) { return std::optional<vantro::DeviceDuration>(); }});
  }

  int status = 0;
  {
    vantro::StationWindow window(*source);
    // SIGTERM, SIGHUP and SIGINT close the window as its close box does: never half-way
    // through a flash.
    vantro::CloseOnTerminationSignals closeOnSignals(window);
    window.handlers().SetCount(line.count);
    if (line.job) {
      const bool clean = window.OpenJob(QString::fromLocal8Bit(line.job->c_str()));
      if (clean && line.start)
        QTimer::singleShot(0, &window, [&window] { window.StartOrStop(); });
    }
    window.show();
    status = application.exec();
  }
  return status;
}
