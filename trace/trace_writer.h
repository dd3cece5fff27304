// The trace file of a run (vantro-cli --trace FILE): the header line, then every record of the
// recording layer as one line of JSON, written as it happens and flushed at once, so that the
// file holds everything up to a crash or a Ctrl+C. Records of several sessions come one whole
// line after another.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/durable_file.h"
#include "trace/recording_library.h"

namespace vantro {

class TraceWriter : public TraceObserver {
 public:
  // Told once, at the first write that fails: the message. Nothing is written after it, so
  // that the trace holds whole lines up to the failure and no gap.
  using Failed = std::function<void(const std::string& message)>;

  // Creates (or empties) the file and writes the header; nothing, with the reason in error,
  // when the file cannot be written. The file may be a pipe or a terminal.
  static std::unique_ptr<TraceWriter> Create(const std::string& path, const TraceHeader& header,
                                             std::string& error, Failed failed = {});
  ~TraceWriter() override;
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  void Record(const TraceRecord& record) override;

 private:
  TraceWriter(std::string path, std::unique_ptr<durable::LineFile> file, Failed failed)
      : path_(std::move(path)), file_(std::move(file)), failed_(std::move(failed)) {}
  std::optional<std::string> Put(const std::string& line);

  std::string path_;
  std::unique_ptr<durable::LineFile> file_;
  Failed failed_;
  std::mutex mutex_;
  bool broken_ = false;  // a write failed: nothing more goes in
};

}  // namespace vantro
