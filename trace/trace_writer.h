// The trace file of a run (vantro-cli --trace FILE): the header line, then every record of the
// recording layer as one line of JSON, written as it happens and flushed at once, so that the
// file holds everything up to a crash or a Ctrl+C. Records of several sessions come one whole
// line after another.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "trace/recording_library.h"

namespace vantro {

class TraceWriter : public TraceObserver {
 public:
  // Creates (or empties) the file and writes the header; nothing, with the reason in error,
  // when the file cannot be written.
  static std::unique_ptr<TraceWriter> Create(const std::string& path, const TraceHeader& header,
                                             std::string& error);
  ~TraceWriter() override;
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  void Record(const TraceRecord& record) override;

 private:
  explicit TraceWriter(std::FILE* file) : file_(file) {}
  void Put(const std::string& line);

  std::FILE* file_;
  std::mutex mutex_;
};

}  // namespace vantro
