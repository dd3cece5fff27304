#include "cli/terminal_reporter.h"

namespace vantro::cli {

namespace {

bool BackendSaidMore(const LinkFailure& failure) {
  return !failure.detail.name.empty() || !failure.detail.what.empty();
}

}  // namespace

// The window's text, and what the backend knows of the failure where it knows more.
void TerminalReporter::TransferFailureNotice(const LinkFailure& failure) {
  if (BackendSaidMore(failure))
    sink_.Notice(DescribeFailure(failure));
  else
    Reporter::TransferFailureNotice(failure);
}

// A device that has gone is only worth a line when the backend can say how it went.
void TerminalReporter::DeviceLost(const LinkFailure& failure) {
  if (BackendSaidMore(failure))
    sink_.Notice("the device has gone: " + DescribeFailure(failure));
}

// One bar from the first phase of a transfer to its end; a phase's first report is its start.
void TerminalReporter::Progress(Phase phase, std::uint32_t bytesDone, std::uint32_t bytesTotal,
                                int /*percent*/, bool /*differenceSeen*/) {
  ProgressBar* bar = sink_.progress();
  if (phase == Phase::Done) {
    if (bar != nullptr && running_)
      bar->Finish();
    running_ = false;
    phase_ = Phase::Done;
    return;
  }
  if (phase != phase_) {
    phase_ = phase;
    if (bar != nullptr && !running_)
      bar->Start();
    running_ = true;
    return;
  }
  if (bar != nullptr)
    bar->Update(bytesDone, bytesTotal);
}

}  // namespace vantro::cli
