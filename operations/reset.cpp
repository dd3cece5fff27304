#include <chrono>

#include "operations/operations.h"
#include "transport/command_packets.h"

namespace vantro {

void ResetDeviceAndFinish(Session& session) {
  // Whatever became of the exchange, the operation is closed in the log.
  SendResetDevice(session.link);
  session.window.AppendLogLine("");
  session.window.AppendLogLine(" ");
  session.window.AppendLogLine("finished");
}

void HandOverToBootloader(Session& session) {
  session.window.SetButton3Enabled(false);
  // The packet's bytes 4 to 15 go out as earlier commands left them in SendBuffer.
  SendActivateBootloader(session.link);
  SendResetDevice(session.link);
  // Give the device time to leave the bus and come back with its bootloader.
  session.sleep(std::chrono::milliseconds(2000));
  session.window.SetButton3Enabled(true);
}

}  // namespace vantro
