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
  // The result line goes with the log; the count of differences is said all the same.
  if (sink_.modes().quiet)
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
    case Phase::Done:
      break;
  }
  return "";
}

void TerminalReporter::Announce(std::vector<PlannedPhase> phases) {
  if (ProgressDisplay* display = sink_.progress())
    display->Announce(std::move(phases));
}

void TerminalReporter::Progress(Phase phase, std::uint32_t bytesDone, std::uint32_t bytesTotal,
                                int /*percent*/, bool differenceSeen) {
  ProgressDisplay* display = sink_.progress();
  if (display == nullptr)
    return;
  // A transfer that was not stopped went to its end; a read or erase without its reply did not.
  if (phase == Phase::Done)
    display->Finish(!StopRequested() && (!differenceSeen || verifying_));
  else
    display->Report(PhaseName(phase), bytesDone, bytesTotal);
  verifying_ = phase == Phase::Verify;
}

}  // namespace vantro::cli
