// What the platform files of the requests to stop (platform_signals_posix.cpp,
// platform_signals_windows.cpp) share with platform_signals.cpp, which keeps the bookkeeping that
// is the same everywhere: the rule of the second request and the targets that the first one
// reaches. A platform file only takes the requests the platform's way, reads its monotonic
// clock, and ends the process its own way when a request says so. Only those files include it.
#pragma once

#include <cstdint>

#include "core/platform_signals.h"

namespace vantro::stop_requests {

// A request with its number (kStopInterrupt, ...) at the time (nanoseconds of a monotonic
// clock), from the platform's handler: the first sets the targets of StopRequests; what the
// request means is returned, and on End it is the platform's to end the process. Safe in a
// signal handler, on whatever thread the request arrives.
StopRequestEffect Arrived(int number, std::int64_t nowNanoseconds);

// The platform's handler is installed for the process (from the constructor of StopRequests,
// once the targets are in place) and what was there before put back (from its destructor,
// before the targets go).
void TakeRequests();
void GiveBackRequests();

}  // namespace vantro::stop_requests
