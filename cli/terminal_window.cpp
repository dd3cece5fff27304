/*
 * Starts or finishes the sink's progress bar only when the gauge's visibility changes, and passes
 * byte counts on; without a bar only the visibility is remembered.
 */
#include "cli/terminal_window.h"

namespace vantro::cli {

void TerminalWindow::SetGaugeVisible(bool visible) {
  ProgressBar* bar = sink_.progress();
  if (bar != nullptr && visible != gaugeVisible_) {
    if (visible)
      bar->Start();
    else
      bar->Finish();
  }
  gaugeVisible_ = visible;
}

void TerminalWindow::ReportTransfer(std::uint32_t bytesDone, std::uint32_t bytesTotal) {
  if (ProgressBar* bar = sink_.progress())
    bar->Update(bytesDone, bytesTotal);
}

}  // namespace vantro::cli
