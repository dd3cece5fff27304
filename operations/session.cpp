#include "operations/session.h"

namespace vantro {

Session::Session(UsbLibrary& library, WindowPort& windowPort)
    : Session(library, windowPort, WallClock()) {}

Session::Session(UsbLibrary& library, WindowPort& windowPort, DeviceClock& deviceClock)
    : window(windowPort),
      clock(deviceClock),
      link(library, windowPort),
      sleep([this](std::chrono::milliseconds duration) { clock.Wait(duration); }) {}

}  // namespace vantro
