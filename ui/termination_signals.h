// SIGTERM, SIGHUP and SIGINT close the window as its close box does: a request that waits for
// the end of a running operation, so that ending the session (a logout, `kill`) never stops a
// flash half-way. The same request again within a second counts once (coreutils timeout and a
// process-group kill deliver it twice); one after that ends the process at once
// (core/platform_signals.h).
#pragma once

#include <QObject>
#include <QWidget>
#include <memory>

#include "core/platform_signals.h"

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
  std::unique_ptr<StopRequests> requests_;
};

}  // namespace vantro
