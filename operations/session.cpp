#include "operations/session.h"

namespace vantro {

Session::Session(UsbLibrary& usbLibrary, Reporter& sessionReporter)
    : library(usbLibrary), reporter(sessionReporter), link(usbLibrary, *this) {}

void Session::ForgetReportedRefusals() {
  permissionReported_ = false;
  busyReported_ = false;
  noDriverReported_ = false;
}

// A device that may not be opened, or that another program holds, would otherwise fail in
// silence; the log may be hidden (no bootloader answered yet), so a box says it as well. A
// failed write or read shows its code; a device that has gone, nothing.
void Session::LinkFailed(const LinkFailure& failure) {
  if (!firstFailure_)
    firstFailure_ = failure;
  switch (failure.kind) {
    case LinkFailure::Kind::OpenRefused:
      if (failure.open == OpenFailure::AccessDenied && !permissionReported_) {
        permissionReported_ = true;
        LogError(reporter, kNoPermissionLogLine);
        reporter.ShowNotice(kNoPermissionNotice);
      }
      if (failure.open == OpenFailure::Busy && !busyReported_) {
        busyReported_ = true;
        LogError(reporter, kDeviceBusyLogLine);
        reporter.ShowNotice(kDeviceBusyNotice);
      }
      if (failure.open == OpenFailure::NoDriver && !noDriverReported_) {
        noDriverReported_ = true;
        LogError(reporter, kNoDriverLogLine);
        reporter.ShowNotice(kNoDriverNotice);
      }
      break;
    case LinkFailure::Kind::TransferFailed:
      reporter.TransferFailureNotice(failure);
      break;
    case LinkFailure::Kind::DeviceLost:
      reporter.DeviceLost(failure);
      break;
    case LinkFailure::Kind::None:
      break;
  }
}

void Session::LinkDiagnostic(const std::string& text) {
  LogInfo(reporter, text);
}

}  // namespace vantro
