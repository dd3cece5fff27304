#include <cstdint>
#include <cstdio>
#include <string>

#include "operations/operations.h"
#include "transport/command_packets.h"

namespace vantro {

const DetectionResult& CheckForUsbKolvat(Session& session) {
  PipeTransport& link = session.link;
  Reporter& reporter = session.reporter;
  DetectionResult& found = session.detection;

  found = DetectionResult{};
  link.AllowExchanges(false);
  session.ForgetReportedRefusals();
  link.ForgetFailure();

  char version[9];
  std::snprintf(version, sizeof version, "%08X", link.LibraryVersion());
  LogInfo(reporter, std::string("-- USB-DLL-Version : ") + version);
  found.deviceCount = link.CountDevices();
  if (found.deviceCount < 1) {
    LogError(reporter, " NO device detected!");
    return found;
  }
  LogInfo(reporter, "-- " + std::to_string(found.deviceCount) + " device(s) detected");
  found.deviceFound = true;
  found.answer = DeviceAnswer::NoAnswer;
  link.AllowExchanges(true);

  // Only a version reply that arrived whole says what runs on the device: after a skipped,
  // failed or short exchange the buffer still holds (part of) an earlier answer.
  if (SendReadVersion(link) == kExchangeComplete) {
    const VersionAnswer answer = ReadVersionAnswer(link.receiveBuffer());
    if (answer.kind == FirmwareKind::Application) {
      found.answer = DeviceAnswer::Application;
    }
    if (answer.kind == FirmwareKind::Bootloader) {
      found.answer = DeviceAnswer::Bootloader;
      found.bootloaderFound = true;
      found.version = answer.version;
      reporter.AppendLogLine("-- Bootloader, V. " + std::to_string(answer.version));
      // Version 5 of the bootloader runs on the smaller chips.
      if (answer.version == 5) {
        found.versionTarget = kTargetPic18F4455;
      }
    }
  } else {
    found.failure = link.lastFailure();
    if (found.failure.kind == LinkFailure::Kind::OpenRefused) {
      found.refused = found.failure.open;
      if (found.refused == OpenFailure::AccessDenied || found.refused == OpenFailure::Busy)
        found.answer = DeviceAnswer::Refused;
    }
  }
  return found;
}

}  // namespace vantro
