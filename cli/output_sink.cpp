#include "cli/output_sink.h"

namespace vantro::cli {

bool WriteLine(std::FILE* stream, const std::string& line) {
  const bool written = std::fwrite(line.data(), 1, line.size(), stream) == line.size() &&
                       std::fputc('\n', stream) != EOF;
  return std::fflush(stream) == 0 && written;
}

void SharedStreams::Put(std::FILE* stream, const std::string& line) {
  const std::lock_guard lock(mutex_);
  if (!WriteLine(stream, line) && failure_ != nullptr)
    failure_->Note();
}

OutputSink::OutputSink(SharedStreams& streams, OutputModes modes, std::optional<std::string> place,
                       bool errIsTerminal, ProgressBar::Clock clock)
    : streams_(streams), modes_(modes), place_(std::move(place)) {
  if (place_)
    prefix_ = "[" + *place_ + "] ";
  else if (errIsTerminal && !modes.quiet)
    bar_ = std::make_unique<ProgressBar>(streams.err(), std::move(clock));
}

// The bar shares the terminal: it makes room, and the next update draws it again.
void OutputSink::PutOut(const std::string& line) {
  if (bar_)
    bar_->Clear();
  streams_.PutOut(prefix_ + line);
}

void OutputSink::PutErr(const std::string& line) {
  if (bar_)
    bar_->Clear();
  streams_.PutErr(prefix_ + line);
}

void OutputSink::LogLine(const std::string& line) {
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
