#include "trace/trace_writer.h"

namespace vantro {

std::unique_ptr<TraceWriter> TraceWriter::Create(const std::string& path, const TraceHeader& header,
                                                 std::string& error, Failed onFailure) {
  std::string reason;
  auto file = durable::LineFile::Open(path, durable::LineFile::Start::Empty, false, reason);
  if (!file) {
    error = "cannot write the trace " + path + ": " + reason;
    return nullptr;
  }
  std::unique_ptr<TraceWriter> writer(new TraceWriter(path, std::move(file), std::move(onFailure)));
  if (const auto failed = writer->file_->Append(TraceHeaderJson(header))) {
    error = "cannot write the trace " + path + ": " + *failed;
    return nullptr;
  }
  return writer;
}

TraceWriter::~TraceWriter() = default;

std::optional<std::string> TraceWriter::Put(const std::string& line) {
  if (broken_)
    return std::nullopt;
  if (const auto reason = file_->Append(line)) {
    broken_ = true;
    return "cannot write the trace " + path_ + ": " + *reason + "; it ends before this record";
  }
  return std::nullopt;
}

void TraceWriter::Record(const TraceRecord& record) {
  const std::string line = TraceRecordJson(record);
  const std::lock_guard lock(mutex_);
  if (const auto failure = Put(line)) {
    if (failed_)
      failed_(*failure);
  }
}

}  // namespace vantro
