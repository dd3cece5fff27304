#include "cli/output_sink.h"

namespace vantro::cli {

bool WriteLine(std::FILE* stream, const std::string& line) {
  const bool written = std::fwrite(line.data(), 1, line.size(), stream) == line.size() &&
                       std::fputc('\n', stream) != EOF;
  return std::fflush(stream) == 0 && written;
}

StreamSink::StreamSink(std::FILE* out, std::FILE* err, bool errIsTerminal, OutputModes modes,
                       ProgressBar::Clock clock, OutputFailure* failure)
    : out_(out), err_(err), modes_(modes), failure_(failure) {
  if (errIsTerminal && !modes.quiet)
    bar_ = std::make_unique<ProgressBar>(err, std::move(clock));
}

void StreamSink::Put(std::FILE* stream, const std::string& line) {
  // The bar shares the terminal: it makes room, and the next update draws it again.
  if (bar_)
    bar_->Clear();
  if (!WriteLine(stream, line) && failure_ != nullptr)
    failure_->Note();
}

void StreamSink::LogLine(const std::string& line) {
  if (!modes_.quiet && !modes_.json)
    Put(out_, line);
}

void StreamSink::Result(const std::string& line) {
  if (!modes_.quiet && !modes_.json)
    Put(out_, line);
}

void StreamSink::Notice(const std::string& text) {
  Put(err_, text);
}

void StreamSink::Warning(const std::string& text) {
  if (!modes_.quiet)
    Put(err_, text);
}

void StreamSink::Error(const std::string& text) {
  Put(err_, "vantro-cli: " + text);
}

void StreamSink::Json(const std::string& object) {
  if (modes_.json)
    Put(out_, object);
}

void SharedStreams::Put(std::FILE* stream, const std::string& line) {
  const std::lock_guard lock(mutex_);
  if (!WriteLine(stream, line) && failure_ != nullptr)
    failure_->Note();
}

void PlaceSink::LogLine(const std::string& line) {
  if (!modes_.quiet && !modes_.json)
    streams_.PutOut(prefix_ + line);
}

void PlaceSink::Result(const std::string& line) {
  if (!modes_.quiet && !modes_.json)
    streams_.PutOut(prefix_ + line);
}

void PlaceSink::Notice(const std::string& text) {
  streams_.PutErr(prefix_ + text);
}

void PlaceSink::Warning(const std::string& text) {
  if (!modes_.quiet)
    streams_.PutErr(prefix_ + text);
}

void PlaceSink::Error(const std::string& text) {
  streams_.PutErr(prefix_ + "vantro-cli: " + text);
}

void PlaceSink::DeviceError(const std::string& /*place*/, const std::string& text) {
  // The prefix names the place.
  Error(text);
}

}  // namespace vantro::cli
