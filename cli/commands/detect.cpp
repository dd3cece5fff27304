// detect: the window's detection for one device, and the chip check where the bootloader
// answers.
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/exit_status.h"
#include "core/chip.h"
#include "operations/flash_area.h"
#include "operations/operations.h"
#include "station/serial_numbers.h"

namespace vantro::cli {

// Detects what answers on one device, checks the chip when that is the bootloader, and optionally
// reads a serial number out of its flash. RunDetect does the work on a DeviceRun, appending what
// it learns to run.detected(), which becomes the closing message. SerialAtPlace builds a Detect
// request of its own and sends it through RunDeviceCommand, so other code gets the number by the
// same path as the command. ParseSerialDevice turns the text form of an address and number into
// the pair that such a lookup is compared with.
CLI::App* DefineDetect(CLI::App& program, CommandLine& line) {
  CLI::App* detect =
      AddCommand(program, "detect", "the window's detection for one device, with the chip");
  AddOption(*detect, "--serial", line.serial,
            "ADDR: show the serial number that the chip holds at ADDR (its 4 bytes, "
            "little-endian)")
      .TypeName("ADDR");
  return detect;
}

// The result is empty unless RunDetect reached SetSerial, so a failed detection, application
// firmware, an incomplete read and an unset number all look the same to the caller.
std::optional<std::uint32_t> SerialAtPlace(Backend& backend, SharedStreams& streams,
                                           const std::string& place, std::uint32_t address) {
  CommandRequest request;
  request.kind = CommandKind::Detect;
  // RunDetect reads the number only when the request carries a plan; without this the result would
  // stay empty.
  request.serial = SerialPlan{address};
  OutputSink quiet(streams, OutputModes{true, true}, place);
  const std::unique_ptr<UsbLibrary> library = backend.LibraryAt(place);
  return RunDeviceCommand(backend, *library, place, request, quiet, nullptr).serial;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ParseSerialDevice(const std::string& text) {
  const std::string prefix = "serial:";
  const std::size_t equals = text.find('=');
  if (text.rfind(prefix, 0) != 0 || equals == std::string::npos)
    return std::nullopt;
  // The prefix was matched at position 0 and holds no '=', so equals is at least prefix.size() and
  // the length cannot wrap. For "serial:0x7FF0=1005" equals is 13 and the prefix 7 long, which
  // leaves the 6 characters "0x7FF0".
  const std::string address = text.substr(prefix.size(), equals - prefix.size());
  const auto plan = ParseSerialPlan(address);
  const auto number = ParseSerialNumber(text.substr(equals + 1));
  // A colon in the address part is refused even if ParseSerialPlan accepts the text, because only
  // a bare address belongs here. Numbers above kLastSerialNumber are refused too: RunDetect treats
  // them as no number, so no board could ever match.
  if (!std::holds_alternative<SerialPlan>(plan) || address.find(':') != std::string::npos ||
      !number || *number > kLastSerialNumber)
    return std::nullopt;
  return std::make_pair(std::get<SerialPlan>(plan).address, *number);
}

Failure RunDetect(DeviceRun& run) {
  // With false, a device running application firmware gets past this step, which is why
  // bootloaderFound is still tested below.
  if (auto failed = run.Detect(false))
    return *failed;
  if (run.session().detection.bootloaderFound) {
    // The chip line is the only output of the check here.
    const ChipCheck check = CheckChip(run.session());
    run.NoteChip(check);
    if (check.outcome == ChipCheck::Outcome::Identified) {
      run.sink().Result("-- chip: " + ChipName(check.model));
      run.detected() += ", " + ChipName(check.model);
    } else if (check.outcome == ChipCheck::Outcome::Unrecognised) {
      // Two bytes make four hex digits and the terminator, high byte first: devid2 0x0A and devid1
      // 0x05 give "0A05".
      char id[8];
      std::snprintf(id, sizeof id, "%02X%02X", check.devid2, check.devid1);
      run.sink().Warning(std::string("the device ID 0x") + id +
                         " names none of the PIC18F2455, 2550, 4455 and 4550");
    } else {
      run.sink().Warning("no complete answer to the chip check");
    }
    if (const auto& serial = run.request().serial) {
      // The end address is inclusive, hence the - 1: four bytes at 0x7FF0 end at 0x7FF3.
      std::vector<std::uint8_t> bytes;
      const AreaResult read =
          ReadFlashRange(run.session(), serial->address, serial->address + kSerialBytes - 1, bytes);
      // The size is tested as well as the flag because the fixed-size span below requires exactly
      // kSerialBytes elements.
      if (!read.complete || bytes.size() != kSerialBytes) {
        run.sink().Warning("no complete reply to the read of the serial number at " +
                           HexAddress(serial->address));
      } else {
        const std::uint32_t number = SerialFromBytes(
            std::span<const std::uint8_t, kSerialBytes>(bytes.data(), kSerialBytes));
        // Four 0xFF bytes read as 0xFFFFFFFF, which counts as no number; SetSerial is then
        // skipped.
        if (number > kLastSerialNumber) {
          run.sink().Result("-- no serial number at " + HexAddress(serial->address));
        } else {
          run.SetSerial(number);
          run.sink().Result("-- serial number " + SerialText(number) + " at " +
                            HexAddress(serial->address));
          run.detected() += ", serial number " + SerialText(number);
        }
      }
    }
  } else {
    run.sink().Result("-- application firmware");
  }
  // An unknown chip or an unreadable serial number only warns above; the command still ends with
  // kDone.
  return Failure{kDone, run.detected()};
}

}  // namespace vantro::cli
