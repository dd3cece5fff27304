#include "ui/termination_signals.h"

#ifndef _WIN32

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QSocketNotifier>

namespace vantro {
namespace {

// The request may only write: the byte wakes the event loop, which closes the window.
int gWakeFds[2] = {-1, -1};

void WakeTheWindow(int number) {
  const auto byte = static_cast<char>(number);
  [[maybe_unused]] const ssize_t written = write(gWakeFds[1], &byte, 1);
}

}  // namespace

CloseOnTerminationSignals::CloseOnTerminationSignals(QWidget& window) : window_(window) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gWakeFds) != 0)
    return;
  notifier_ = std::make_unique<QSocketNotifier>(gWakeFds[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    char bytes[16];
    while (read(gWakeFds[0], bytes, sizeof bytes) > 0) {
    }
    window_.close();
  });
  requests_ = std::make_unique<StopRequests>(StopRequestTargets{nullptr, nullptr, WakeTheWindow});
}

CloseOnTerminationSignals::~CloseOnTerminationSignals() {
  if (!notifier_)
    return;
  requests_.reset();
  notifier_.reset();
  close(gWakeFds[0]);
  close(gWakeFds[1]);
  gWakeFds[0] = gWakeFds[1] = -1;
}

}  // namespace vantro

#else

#include <QSocketNotifier>

namespace vantro {

// Windows asks a window to close with its own message (WM_CLOSE, WM_QUERYENDSESSION), which
// Qt turns into the close request that this class gives on Linux: nothing to install.
CloseOnTerminationSignals::CloseOnTerminationSignals(QWidget& window) : window_(window) {}
CloseOnTerminationSignals::~CloseOnTerminationSignals() = default;

}  // namespace vantro

#endif
