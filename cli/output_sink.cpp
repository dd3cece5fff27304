/*
 * Takes each text from a sink, which applies the quiet and JSON modes and its place prefix, to the
 * shared streams, which write and flush it under one lock. A write that fails there is noted in
 * the OutputFailure, which keeps the first cause and sets the stop flag if it has one. StoppedText
 * later turns that state into the reason told. The progress display writes through the same
 * streams, and a sink clears its own bar before it puts a line.
 */
#include "cli/output_sink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/json_text.h"

namespace vantro::cli {

void OutputFailure::Note(bool standardOutput, int error) {
  const std::lock_guard lock(mutex_);
  if (failed_)
    return;
  standardOutput_ = standardOutput;
  // A failure that left no errno counts as EIO, so that Cause() has an error to name.
  error_ = error != 0 ? error : EIO;
  // exchange() gives the flag's earlier value: if a signal had set it first, this stays false and
  // StoppedText says "interrupted".
  stoppedTheCommand_ = stop_ != nullptr && !stop_->exchange(true);
  failed_ = true;
}

bool OutputFailure::closed() const {
  const std::lock_guard lock(mutex_);
  return failed_ && error_ == EPIPE;
}

bool OutputFailure::stoppedTheCommand() const {
  const std::lock_guard lock(mutex_);
  return stoppedTheCommand_;
}

std::string OutputFailure::Cause() const {
  const std::lock_guard lock(mutex_);
  const std::string stream = standardOutput_ ? "standard output" : "standard error";
  if (error_ == EPIPE)
    return stream + " was closed";
  return stream + " cannot be written: " + std::strerror(error_);
}

std::string StoppedText(const OutputFailure* failure, const std::string& what) {
  if (failure == nullptr || !failure->stoppedTheCommand())
    return what.empty() ? "interrupted" : "interrupted; " + what;
  return failure->Cause() + "; stopped at a safe point" + (what.empty() ? "" : ", " + what);
}

bool WriteLine(std::FILE* stream, const std::string& line) {
  const bool written = std::fwrite(line.data(), 1, line.size(), stream) == line.size() &&
                       std::fputc('\n', stream) != EOF;
  // The flush stands first so that it runs even after a failed write.
  return std::fflush(stream) == 0 && written;
}

void SharedStreams::WriteErr(const std::string& text) {
  const std::lock_guard lock(mutex_);
  // Cleared so that an error left by an earlier call is not told as the cause of this one.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), err_) == text.size();
  if ((std::fflush(err_) != 0 || !written) && failure_ != nullptr)
    failure_->Note(false, errno);
}

void SharedStreams::Put(std::FILE* stream, const std::string& line) {
  const std::lock_guard lock(mutex_);
  errno = 0;
  if (!WriteLine(stream, line) && failure_ != nullptr)
    failure_->Note(stream != err_, errno);
}

OutputSink::OutputSink(SharedStreams& streams, OutputModes modes, std::optional<std::string> place,
                       ProgressForm progress, ProgressDisplay::Clock clock,
                       std::function<std::size_t()> width)
    : streams_(streams), modes_(modes), place_(std::move(place)) {
  if (place_)
    prefix_ = "[" + *place_ + "] ";
  // The bars of several devices cannot share one terminal line.
  if (progress == ProgressForm::None || (place_ && progress == ProgressForm::Bar))
    return;
  if (!width) {
    std::FILE* err = streams.err();
    width = [err] { return TerminalWidth(fileno(err)); };
  }
  ProgressDisplay::Output output;
  // Both functions keep this sink's address, so the sink must stay where it was built for as long
  // as the display is used.
  output.write = [this](const std::string& text) { streams_.WriteErr(text); };
  // With the place A, {"x":1} goes out as {"place":"A","x":1}: substr(1) drops the line's own
  // brace, so the line must be an object with at least one member.
  output.line = [this, json = progress == ProgressForm::JsonLines](const std::string& line) {
    // A JSON line names the device inside the object, where a reader finds it.
    if (json && place_)
      streams_.PutErr("{\"place\":" + JsonString(*place_) + "," + line.substr(1));
    else
      PutErr(line);
  };
  output.width = std::move(width);
  display_ = std::make_unique<ProgressDisplay>(progress, std::move(output), std::move(clock));
}

// The bar shares the terminal: it makes room, and the next update draws it again.
void OutputSink::PutOut(const std::string& line) {
  if (display_)
    display_->Clear();
  streams_.PutOut(prefix_ + line);
}

void OutputSink::PutErr(const std::string& line) {
  if (display_)
    display_->Clear();
  streams_.PutErr(prefix_ + line);
}

void OutputSink::LogLine(const std::string& line) {
  // Empty lines are dropped only until the first line with text; later ones pass as spacing.
  const bool spacesOnly = !line.empty() && line.find_first_not_of(' ') == std::string::npos;
  if (spacesOnly || (line.empty() && !logStarted_))
    return;
  logStarted_ = true;
  if (!modes_.quiet && !modes_.json)
    PutOut(line);
}

void OutputSink::Result(const std::string& line) {
  if (!modes_.quiet && !modes_.json)
    PutOut(line);
}

void OutputSink::Notice(const std::string& text) {
  PutErr(text);
}

void OutputSink::Warning(const std::string& text) {
  // Kept even when quiet, since the JSON object carries the warnings.
  warnings_.push_back(text);
  if (!modes_.quiet)
    PutErr(text);
}

void OutputSink::Remark(const std::string& text) {
  if (!modes_.quiet)
    PutErr(text);
}

void OutputSink::Error(const std::string& text) {
  PutErr("vantro-cli: " + text);
}

void OutputSink::DeviceError(const std::string& place, const std::string& text) {
  // With a place of its own, the prefix names it.
  Error(place_ ? text : place + ": " + text);
}

void OutputSink::Json(const std::string& object) {
  if (modes_.json && !place_)
    PutOut(object);
}

}  // namespace vantro::cli
