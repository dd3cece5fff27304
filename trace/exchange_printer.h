// The exchanges of a recording as lines a person reads (vantro-cli --verbose): one line per
// exchange (a write and the read of its reply) with the time since the recording began, the
// command, its address, the bytes out and in, the exchange's code as the pipe transport counts
// it and its duration; a drain read, a pipe that did not open and a device that arrived or left
// get a line of their own. Opens, closes, counts and the end of an operation are not shown (the
// trace file has them).
//
//   0.002000 s  ReadFlash 0x3FFFFE  out 01 02 fe ff 3f  in 01 02 fe ff 3f 07 12  code 1  2.000 ms
//
// Lines of a session's own library start with "[PLACE] ".
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "trace/recording_library.h"

namespace vantro {

// The command byte's name ("ReadVersion", ... "ResetDevice"), or "command 0x42".
std::string CommandName(std::uint8_t command);

// "WriteFlash 0x000810" for a command with an address, else the command's name; the packet
// holds at least its command byte.
std::string PacketName(std::span<const std::uint8_t> packet);

// The line of one exchange: the write, and the read of its reply when there was one.
std::string ExchangeLine(const TraceRecord& write, const TraceRecord* read);
// The line of a read without a write before it: a drain of a late reply.
std::string DrainLine(const TraceRecord& read);
// The line of a failed open or of an arrival or departure; nothing for any other record.
std::optional<std::string> OtherLine(const TraceRecord& record);

class ExchangePrinter : public TraceObserver {
 public:
  // beforeLine, when set, is called before each line (to clear a progress bar).
  explicit ExchangePrinter(std::FILE* stream, std::function<void()> beforeLine = {});
  void Record(const TraceRecord& record) override;

 private:
  void Put(const std::string& session, const std::string& line);

  std::FILE* stream_;
  std::function<void()> beforeLine_;
  std::mutex mutex_;
  // Per session: the write whose reply has not been read yet.
  std::map<std::string, TraceRecord> pendingWrites_;
};

}  // namespace vantro
