#include "ui/termination_signals.h"

#ifndef _WIN32

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QSocketNotifier>

#include <cerrno>

namespace vantro {
namespace {

constexpr std::array<int, 3> kSignals = {SIGTERM, SIGHUP, SIGINT};

// The handler may only write: the byte wakes the event loop, which closes the window.
int gWakeFds[2] = {-1, -1};

void OnTerminationSignal(int number) {
  const int saved = errno;
  const auto byte = static_cast<char>(number);
  [[maybe_unused]] const ssize_t written = write(gWakeFds[1], &byte, 1);
  errno = saved;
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
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    sigaction(kSignals[i], &action, &previous_[i]);
}

CloseOnTerminationSignals::~CloseOnTerminationSignals() {
  if (!notifier_)
    return;
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    sigaction(kSignals[i], &previous_[i], nullptr);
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
