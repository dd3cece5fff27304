// vantro-usbip-device: serves emulated bootloader devices to this machine's own kernel through
// vhci-hcd (USB/IP), so that the real USB stack (hub driver, device nodes, udev) enumerates
// them as full-speed devices 04d8:ff0b. Runs as root (vhci-hcd's sysfs files are root's), in
// a test guest. One line on standard output for every attach and every unplug, so that a
// script can wait for a device:
//   attached device N port P devid D
//   left device N port P REASON        (reset, departure, host closed, stopped)
// Stops on SIGTERM or SIGINT: every device leaves the bus, each device's clock is written to
// standard error ("device N: T s of device time"), and the program exits 0.
#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/device_clock.h"
#include "rigs/usbip/usbip_device_list.h"
#include "rigs/usbip/usbip_server.h"

namespace {

vantro::UsbipServer* runningServer = nullptr;

void OnSignal(int) {
  if (runningServer != nullptr)
    runningServer->RequestStop();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Serves emulated PIC18F2550/4550 and PIC18F2455/4455 bootloader devices to this machine's "
      "kernel through vhci-hcd (USB/IP), as full-speed USB devices 04d8:ff0b. Run as root with "
      "vhci-hcd loaded. Prints \"attached device N port P devid D\" when a device is attached "
      "and \"left device N port P REASON\" when it leaves; stops on SIGTERM.",
      "vantro-usbip-device"};
  std::vector<std::string> devices{"4550"};
  bool interrupt = false;
  bool realTime = false;
  std::vector<unsigned> ports;
  std::string vhci = vantro::SysfsVhci::kDefaultDirectory;
  app.add_option("devices,--devices", devices,
                 "the devices, a comma list of CHIP[:OPTION...]: CHIP 4550 or 4455; options "
                 "app (application firmware), vN (bootloader version N), KIND@N (a fault on "
                 "exchange N from 0: leave, no-reply, short-reply, stall-write, stall-read, "
                 "timeout-write, timeout-read, ignore), return=MS (back MS ms after leaving); "
                 "e.g. 4550,4455:app,4550:leave@20 (default: 4550)");
  app.add_flag("--interrupt", interrupt, "interrupt endpoints instead of bulk");
  app.add_flag("--real-time", realTime,
               "the devices take the time of a real chip (else their clocks only count)");
  app.add_option("--ports", ports, "the vhci-hcd port of each device (default: 0, 1, ...)")
      ->delimiter(',')
      ->allow_extra_args(false);
  app.add_option("--vhci", vhci, "vhci-hcd's sysfs directory")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  std::string error;
  const auto choices = vantro::ParseUsbipDeviceList(devices, &error);
  if (!choices || choices->empty()) {
    std::cerr << "vantro-usbip-device: " << (choices ? "no device given" : error) << "\n";
    return 2;
  }
  if (!ports.empty() && ports.size() != choices->size()) {
    std::cerr << "vantro-usbip-device: " << choices->size() << " devices but " << ports.size()
              << " ports\n";
    return 2;
  }

  std::vector<std::unique_ptr<vantro::RealTimeClock>> clocks;
  std::vector<std::unique_ptr<vantro::EmulatedDevice>> emulated;
  std::vector<vantro::UsbipServedDevice> served;
  for (std::size_t i = 0; i < choices->size(); ++i) {
    const vantro::UsbipDeviceChoice& choice = (*choices)[i];
    auto device = std::make_unique<vantro::EmulatedDevice>(choice.Make());
    device->timing().endpoints =
        interrupt ? vantro::EndpointKind::Interrupt : vantro::EndpointKind::Bulk;
    if (realTime) {
      clocks.push_back(std::make_unique<vantro::RealTimeClock>());
      device->UseClock(*clocks.back());
    }
    served.push_back(
        {device.get(), ports.empty() ? static_cast<unsigned>(i) : ports[i], choice.returnAfter});
    emulated.push_back(std::move(device));
  }

  try {
    vantro::SysfsVhci controller(vhci);
    vantro::UsbipServer server(controller, served);
    server.onEvent = [](const vantro::UsbipEvent& event) {
      if (event.kind == vantro::UsbipEvent::Kind::Attached) {
        std::printf("attached device %zu port %u devid %u\n", event.device + 1, event.port,
                    event.devid);
      } else {
        std::printf("left device %zu port %u %s\n", event.device + 1, event.port,
                    event.reason.c_str());
      }
      std::fflush(stdout);
    };
    runningServer = &server;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    server.Run();
    runningServer = nullptr;
    // What the devices' clocks say at the end: the time a real chip would have taken.
    for (std::size_t i = 0; i < emulated.size(); ++i) {
      const auto time = std::chrono::duration<double>(emulated[i]->clock().Now());
      std::fprintf(stderr, "device %zu: %.3f s of device time\n", i + 1, time.count());
    }
  } catch (const std::exception& failure) {
    runningServer = nullptr;
    std::cerr << "vantro-usbip-device: " << failure.what() << "\n";
    return 1;
  }
  return 0;
}
