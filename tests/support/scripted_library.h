// A USB library whose every call is scripted by the test: open results, write and read
// outcomes with their last-error codes and reply bytes. It records each call in order.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "transport/usb_library.h"

namespace vantro::testing {

// Answers the transport's USB calls from values the test sets beforehand and keeps a trail to
// inspect afterwards. Each write and read takes the front entry of its own queue; an empty queue
// gives a default success, so a test scripts just the steps that differ. A failing open, write or
// read stores its code in lastError, where it stays until another failure replaces it. Opens and
// closes move openPipes up and down, which shows a pipe left open.
struct ScriptedWrite {
  bool ok = true;
  std::uint32_t error = 0;  // last-error code on failure
};

struct ScriptedRead {
  bool ok = true;
  std::uint32_t error = 0;
  std::vector<std::uint8_t> bytes;   // delivered into the buffer
  // A value of 0 or more overrides the count, so a reply can claim more than it delivers: 1 byte
  // with reportedLength 9 is reported as 9.
  std::int64_t reportedLength = -1;  // length reported; -1: bytes.size()
};

class ScriptedLibrary : public UsbLibrary {
 public:
  std::uint32_t MPUSBGetDLLVersion() override {
    calls.push_back("version");
    return version;
  }
  std::uint32_t MPUSBGetDeviceCount(const char* deviceId) override {
    calls.push_back(std::string("count:") + deviceId);
    return deviceCount;
  }
  PipeHandle MPUSBOpen(std::uint32_t instance, const char* deviceId, const char* endpoint,
                       std::uint32_t direction, std::uint32_t reserved) override {
    // Recorded before the outcome is decided, so a refused open appears in the list as well.
    calls.push_back("open:" + std::to_string(instance) + ":" + deviceId + ":" + endpoint + ":" +
                    std::to_string(direction) + ":" + std::to_string(reserved));
    const bool fail = direction == WriteDirection ? failWriteOpen : failReadOpen;
    if (fail) {
      lastError = openError;
      return INVALID_HANDLE_VALUE;
    }
    const PipeHandle handle = direction == WriteDirection ? kWritePipe : kReadPipe;
    ++openPipes;
    return handle;
  }
  std::uint32_t MPUSBWrite(PipeHandle pipe, const void* data, std::uint32_t length,
                           std::uint32_t* lengthSent, std::uint32_t timeoutMs) override {
    calls.push_back("write:" + std::to_string(pipe) + ":" + std::to_string(length) + ":" +
                    std::to_string(timeoutMs));
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Copied, because the caller may reuse its buffer for the next packet. A write scripted to
    // fail is kept here too.
    written.emplace_back(bytes, bytes + length);
    ScriptedWrite outcome = writes.empty() ? ScriptedWrite{} : writes.front();
    if (!writes.empty())
      writes.pop_front();
    if (!outcome.ok) {
      lastError = outcome.error;
      return 0;
    }
    *lengthSent = length;
    return 1;
  }
  std::uint32_t MPUSBRead(PipeHandle pipe, void* data, std::uint32_t length,
                          std::uint32_t* lengthRead, std::uint32_t timeoutMs) override {
    calls.push_back("read:" + std::to_string(pipe) + ":" + std::to_string(length) + ":" +
                    std::to_string(timeoutMs));
    ScriptedRead outcome = reads.empty() ? ScriptedRead{} : reads.front();
    if (!reads.empty())
      reads.pop_front();
    if (!outcome.ok) {
      lastError = outcome.error;
      return 0;
    }
    auto* buffer = static_cast<std::uint8_t*>(data);
    // Bounded by both sizes: nothing is written past the caller's length, and the bytes a short
    // reply does not cover keep their old values.
    for (std::size_t i = 0; i < outcome.bytes.size() && i < length; ++i)
      buffer[i] = outcome.bytes[i];
    *lengthRead = outcome.reportedLength >= 0 ? static_cast<std::uint32_t>(outcome.reportedLength)
                                              : static_cast<std::uint32_t>(outcome.bytes.size());
    return 1;
  }
  bool MPUSBClose(PipeHandle pipe) override {
    calls.push_back(pipe == INVALID_HANDLE_VALUE ? "close:invalid"
                                                 : "close:" + std::to_string(pipe));
    // Closing an invalid handle leaves the count alone, while closing the same pipe twice takes it
    // below zero, so a test for 0 catches both a leak and a double close.
    if (pipe == kWritePipe || pipe == kReadPipe)
      --openPipes;
    return pipe != INVALID_HANDLE_VALUE;
  }
  // Leaves no entry in calls, so expected call lists do not mention it.
  std::uint32_t GetLastError() const override { return lastError; }
  void EndOperation() override { calls.push_back("end-operation"); }

  static constexpr PipeHandle kWritePipe = 11;
  static constexpr PipeHandle kReadPipe = 12;

  std::uint32_t version = 0x0001002A;
  std::uint32_t deviceCount = 1;
  bool failWriteOpen = false;
  bool failReadOpen = false;
  std::uint32_t openError = 2;
  std::deque<ScriptedWrite> writes;
  std::deque<ScriptedRead> reads;
  std::uint32_t lastError = 0;
  int openPipes = 0;
  std::vector<std::string> calls;
  std::vector<std::vector<std::uint8_t>> written;
};

}  // namespace vantro::testing
