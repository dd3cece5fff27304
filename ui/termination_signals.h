// SIGTERM, SIGHUP and SIGINT close the window as its close box does: a request that waits for
// the end of a running operation, so that ending the session (a logout, `kill`) never stops a
// flash half-way. A second signal of the same kind ends the process at once.
#pragma once

#ifndef _WIN32
#include <signal.h>
#endif
#include <QObject>
#include <QWidget>
#include <array>
#include <memory>

class QSocketNotifier;

namespace vantro {

class CloseOnTerminationSignals : public QObject {
 public:
  // Only one may exist at a time: the signal handlers are the process's.
  explicit CloseOnTerminationSignals(QWidget& window);
  ~CloseOnTerminationSignals() override;
  CloseOnTerminationSignals(const CloseOnTerminationSignals&) = delete;
  CloseOnTerminationSignals& operator=(const CloseOnTerminationSignals&) = delete;

 private:
  QWidget& window_;
  std::unique_ptr<QSocketNotifier> notifier_;
#ifndef _WIN32
  std::array<struct sigaction, 3> previous_{};
#endif
};

}  // namespace vantro
