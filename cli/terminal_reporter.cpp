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

void TerminalReporter::Error(const std::string& text) {
  // Without a place: the station's load, before any board.
  if (place_.empty())
    sink_.Error(text);
  else
    sink_.DeviceError(place_, text);
}

void TerminalReporter::FirmwareSigned(bool resetFollows) {
  const OutputModes& modes = sink_.modes();
  // Not per device with --all, where the summary follows.
  if (!resetFollows && !modes.quiet && !modes.json && !sink_.placed())
    sink_.Remark("hint: vantro-cli reset (or upload --reset) starts the new firmware");
}

void TerminalReporter::DifferencesFound(const std::string& message) {
  // The result line goes with the log; the reason for the status goes with the errors.
  sink_.Error(message);
}

// The phases as the terminal names them.
const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::Write:
      return "erasing and writing";
    case Phase::Verify:
      return "verifying";
    case Phase::Read:
      return "reading";
    case Phase::Erase:
      return "erasing";
  }
  return "";
}

void TerminalReporter::Progress(const TransferProgress& progress) {
  if (ProgressDisplay* display = sink_.progress())
    display->Report(PhaseName(progress.phase), progress.bytesDone, progress.bytesTotal,
                    progress.work);
}

void TerminalReporter::Finished() {
  if (ProgressDisplay* display = sink_.progress())
    display->Finish(true);
}

// A verification that found differences still went through to its end; a stop, or a read or
// an erase without its reply, did not.
void TerminalReporter::Failed(const TransferFailure& failure) {
  if (ProgressDisplay* display = sink_.progress())
    display->Finish(failure.WentToItsEnd());
}

}  // namespace vantro::cli
