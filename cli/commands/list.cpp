// list: one line per attached device, with its place and what answers there; a device that
// cannot be opened says why.
#include <chrono>
#include <string>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/exit_status.h"
#include "cli/json.h"
#include "operations/device_places.h"
#include "station/serial_numbers.h"

namespace vantro::cli {

// The hint to run vantro-cli list is left out when list itself asks, since it would only send the
// user back to the command that has just found nothing. The bootloader and --emulated advice
// stands in both forms.
std::string NoDeviceMessage(bool fromList) {
  return std::string(
             "no device 04D8:FF0B attached: plug the board in, in its bootloader mode "
             "(hold the bootloader jumper or button while plugging it in)") +
         (fromList ? "" : ", see what is attached with vantro-cli list") +
         ", or try without a board with --emulated";
}

CLI::App* DefineList(CLI::App& program, CommandLine& line) {
  CLI::App* list =
      AddCommand(program, "list", "one line per attached device: its place and what answers");
  AddOption(*list, "--serial", line.serial,
            "ADDR: show the serial number that each bootloader's chip holds at ADDR")
      .TypeName("ADDR");
  return list;
}

int RunList(Backend& backend, OutputSink& sink, const ProgressDisplay::Clock& clock,
            std::optional<std::uint32_t> serialAddress) {
  // The list is taken once, and a device's index in it is the instance number given to ProbeDevice
  // below. The order of places must therefore match the library's own numbering, or an answer
  // would be shown under another device's place.
  const std::vector<std::string> places = AttachedPlaces(backend.library());
  if (places.empty())
    return EarlyFailure(sink, "list", kNoDevice, NoDeviceMessage(true));
  // A single refused device turns the exit status into kCannotOpen, and later devices that answer
  // do not set it back. The loop still goes on, so each place gets its line.
  int status = kDone;
  for (std::size_t instance = 0; instance < places.size(); ++instance) {
    const auto start = clock();
    const ProbeAnswer answer = ProbeDevice(backend.library(), static_cast<std::uint32_t>(instance));
    // The probe's operation is ended before the serial number is read and before the next device
    // is probed, since all of them go through the backend's library.
    backend.library().EndOperation();
    int deviceStatus = kDone;
    std::string message = answer.Text();
    if (answer.answer == DeviceAnswer::Refused) {
      deviceStatus = kCannotOpen;
      if (answer.refused == OpenFailure::Busy) {
        message = "in use by another program";
        sink.Error(places[instance] + ": the device is in use by another program");
      } else if (answer.refused == OpenFailure::NoDriver) {
        message = "no WinUSB driver";
        sink.Error(places[instance] + ": the device has no WinUSB driver");
        sink.Notice(kNoDriverNotice);
      } else {
        message = "no permission";
        sink.Error(places[instance] + ": no permission to open the device");
        sink.Notice(kPermissionHint);
      }
      status = kCannotOpen;
    }
    std::optional<DeviceFacts> facts;
    // facts stays empty unless a serial number was asked for and a bootloader answered. JSON can
    // so tell "not asked" from "asked, none found", which is serialAsked set with serial empty.
    if (serialAddress && answer.bootloader()) {
      facts.emplace();
      facts->serialAsked = true;
      facts->serial = SerialAtPlace(backend, sink.streams(), places[instance], *serialAddress);
      message += facts->serial ? ", serial number " + SerialText(*facts->serial)
                               : ", no serial number at " + HexAddress(*serialAddress);
    }
    sink.Result(places[instance] + "  " + message);
    // The clock started before the probe, so the time covers the serial number's reading too.
    const double seconds = std::chrono::duration<double>(clock() - start).count();
    sink.Json(JsonObject(places[instance], "list", deviceStatus, message, seconds,
                         backend.DeviceTime(places[instance]), std::nullopt, {}, facts));
  }
  return status;
}

}  // namespace vantro::cli
