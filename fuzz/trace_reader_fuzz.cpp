// libFuzzer target for the trace reader. Every input must end with a trace or with the reason
// it is not one (naming its line), never with a crash or a sanitizer report. A trace that reads
// must write out as lines that read back to the same lines: what the reader takes in, the
// writer can keep.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "trace/trace_record.h"

namespace {

std::string Written(const vantro::Trace& trace) {
  std::string text = vantro::TraceHeaderJson(trace.header) + "\n";
  for (const vantro::TraceRecord& record : trace.records)
    text += vantro::TraceRecordJson(record) + "\n";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::string error;
  const std::optional<vantro::Trace> trace = vantro::ReadTrace(in, error);
  if (!trace) {
    if (error.empty()) {
      std::fputs("a trace refused without a reason\n", stderr);
      std::abort();
    }
    return 0;
  }
  if (trace->lines.size() != trace->records.size())
    std::abort();
  const std::string once = Written(*trace);
  std::istringstream again(once);
  const std::optional<vantro::Trace> reread = vantro::ReadTrace(again, error);
  if (!reread) {
    std::fprintf(stderr, "a trace that was read does not read back once written: %s\n",
                 error.c_str());
    std::abort();
  }
  if (Written(*reread) != once) {
    std::fputs("a trace written and read back writes otherwise\n", stderr);
    std::abort();
  }
  return 0;
}
