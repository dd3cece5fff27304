#include "operations/session.h"

#include <thread>

namespace vantro {

Session::Session(UsbLibrary& library, WindowPort& windowPort)
    : window(windowPort),
      link(library, windowPort),
      sleep([](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }) {}

}  // namespace vantro
