#include "trace/trace_writer.h"

#include <cerrno>
#include <cstring>

namespace vantro {

std::unique_ptr<TraceWriter> TraceWriter::Create(const std::string& path, const TraceHeader& header,
                                                 std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    error = "cannot write the trace " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<TraceWriter> writer(new TraceWriter(file));
  writer->Put(TraceHeaderJson(header));
  return writer;
}

TraceWriter::~TraceWriter() {
  std::fclose(file_);
}

void TraceWriter::Put(const std::string& line) {
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), file_);
  std::fflush(file_);
}

void TraceWriter::Record(const TraceRecord& record) {
  const std::string line = TraceRecordJson(record);
  const std::lock_guard lock(mutex_);
  Put(line);
}

}  // namespace vantro
