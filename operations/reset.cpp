#include <chrono>

#include "operations/operations.h"
#include "transport/command_packets.h"

namespace vantro {

ResetResult ResetDeviceAndFinish(Session& session) {
  ResetResult result;
  // Whatever became of the exchange, the operation is closed in the log.
  result.code = SendResetDevice(session.link);
  result.failure = session.link.lastFailure();
  session.reporter.AppendLogLine("");
  session.reporter.AppendLogLine(" ");
  session.reporter.AppendLogLine("finished");
  return result;
}

HandOverResult HandOverToBootloader(Session& session) {
  HandOverResult result;
  session.StartWatching();
  // The packet's bytes 4 to 15 go out as earlier commands left them in the send buffer.
  result.activateCode = SendActivateBootloader(session.link);
  result.resetCode = SendResetDevice(session.link);
  result.failure = session.firstFailure();
  // Give the device time to leave the bus and come back with its bootloader.
  session.reporter.Wait(std::chrono::milliseconds(2000));
  return result;
}

}  // namespace vantro
