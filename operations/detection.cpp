/*
 * Counts the attached devices and asks which firmware answers. CheckForUsbKolvat records the
 * outcome in the session, while AskVersion needs only a link and so also serves callers that must
 * leave the session's result alone.
 */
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

  // This clears the session's own result, since found refers to it; the returned reference shows
  // whatever a later call writes there.
  found = DetectionResult{};
  // Exchanges stay off until a device has been counted, so the early return below leaves them off.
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
  link.AllowExchanges(true);

  // Assigns only the VersionReply part, which keeps the device count and flag set above.
  static_cast<VersionReply&>(found) = AskVersion(link);
  if (found.answer == DeviceAnswer::Bootloader) {
    found.bootloaderFound = true;
    reporter.AppendLogLine("-- Bootloader, V. " + std::to_string(found.version));
    // Version 5 of the bootloader runs on the smaller chips.
    if (found.version == 5) {
      found.versionTarget = kTargetPic18F4455;
    }
  }
  return found;
}

VersionReply AskVersion(PipeTransport& link) {
  VersionReply reply;
  if (SendReadVersion(link) == kExchangeComplete) {
    const VersionAnswer answer = ReadVersionAnswer(link.receiveBuffer());
    if (answer.kind == FirmwareKind::Application) {
      reply.answer = DeviceAnswer::Application;
    }
    if (answer.kind == FirmwareKind::Bootloader) {
      reply.answer = DeviceAnswer::Bootloader;
      reply.version = answer.version;
    }
  } else {
    reply.failure = link.lastFailure();
    if (reply.failure.kind == LinkFailure::Kind::OpenRefused) {
      reply.refused = reply.failure.open;
      // Other reasons for a refused open leave the answer at its initial value, but failure and
      // refused still record them.
      if (reply.refused == OpenFailure::AccessDenied || reply.refused == OpenFailure::Busy ||
          reply.refused == OpenFailure::NoDriver)
        reply.answer = DeviceAnswer::Refused;
    }
  }
  return reply;
}

}  // namespace vantro
