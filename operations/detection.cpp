#include <cstdint>
#include <string>

#include "operations/operations.h"
#include "transport/command_packets.h"

namespace vantro {

void CheckForUsbKolvat(Session& session) {
  PipeTransport& link = session.link;
  WindowPort& window = session.window;

  link.BootloaderFound = false;
  link.DeviceFound = link.DetectDevices();
  if (link.DeviceFound) {
    // Only a version reply that arrived whole says what runs on the device: after a skipped,
    // failed or short exchange the buffer still holds (part of) an earlier answer.
    if (SendReadVersion(link) == kExchangeComplete) {
      const VersionAnswer answer = ReadVersionAnswer(link.ReceiveBuffer);
      if (answer.kind == FirmwareKind::Application) {
        window.SetButton3Visible(true);
      }
      if (answer.kind == FirmwareKind::Bootloader) {
        link.BootloaderFound = true;
        window.AppendLogLine("-- Bootloader, V. " + std::to_string(answer.version));
        // Version 5 of the bootloader runs on the smaller chips.
        if (answer.version == 5) {
          window.SelectTarget(kTargetPic18F4455);
        }
      }
    }
  }
  window.SetBootGroupBoxVisible(link.BootloaderFound);
}

}  // namespace vantro
