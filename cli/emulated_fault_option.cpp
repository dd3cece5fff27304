// --emulated-fault: an emulated device that fails as a board can, to try --retry and a
// station's failures at the desk. The texts are parsed with the emulated devices (backend.h).
#include "cli/command_line.h"

namespace vantro::cli {

CLI::Option* AddEmulatedFaultOption(CLI::App& program, CommandLine& line) {
  return AddOption(program, "--emulated-fault", line.emulatedFaults,
                   "with --emulated: make the emulated device fail, to try --retry and the "
                   "station's failures without a board; repeatable. KIND: no-reply (the packet "
                   "is taken, no reply comes), short (a read's reply ends after 8 data bytes), "
                   "stall (the packet's transfer stalls), leave (the device leaves the bus), "
                   "changed (a read's reply has the byte at ADDR, else its first, changed), "
                   "long-wrong (a read of more than 16 bytes reads 0xFF beyond byte 16). @ADDR: "
                   "only the exchanges whose bytes (an erase: its blocks) hold that flash "
                   "address, written 0x...; :COUNT: only that many times (default every time); "
                   "PLACE=: only the device at PLACE, on the emulated bench of watch every board "
                   "that arrives there (default every device and board). E.g. "
                   "--emulated-fault no-reply@0x1000:1 fails the first upload, and --retry 1 "
                   "succeeds")
      .TypeName("[PLACE=]KIND[@ADDR][:COUNT]")
      .Repeatable();
}

}  // namespace vantro::cli
