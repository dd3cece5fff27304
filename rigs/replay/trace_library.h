// A device that answers from a trace: the USB library seam replaying what a recording layer
// kept of a run (tests/traces/). Every call must be the one the trace has next, with the same
// arguments, and every packet written must equal the recorded one byte for byte; the call then
// returns what it returned in the recorded run (reply bytes, counts, places, handles and
// last-error codes), so that a device's departures and returns, its stalls and time-outs come
// back as they were. The first call that differs fails (a packet that differs as a failed
// transfer, ERROR_GEN_FAILURE) and is named in difference(); from then on the device is gone:
// counts are 0 and every open, write and read fails.
//
// It replays the calls of one session of the trace (the library that sees every device, or a
// session's own library). On a clock, each call lets the clock pass the time it took in the
// recorded run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/device_clock.h"
#include "trace/trace_record.h"
#include "transport/usb_library.h"

namespace vantro {

class TraceLibrary : public UsbLibrary {
 public:
  // Keeps its own copy of the trace.
  explicit TraceLibrary(Trace trace, const std::string& session = {}, DeviceClock* clock = nullptr);

  std::uint32_t MPUSBGetDLLVersion() override;
  std::uint32_t MPUSBGetDeviceCount(const char* deviceId) override;
  PipeHandle MPUSBOpen(std::uint32_t instance, const char* deviceId, const char* endpoint,
                       std::uint32_t direction, std::uint32_t reserved) override;
  std::uint32_t MPUSBRead(PipeHandle pipe, void* data, std::uint32_t length,
                          std::uint32_t* lengthRead, std::uint32_t timeoutMs) override;
  std::uint32_t MPUSBWrite(PipeHandle pipe, const void* data, std::uint32_t length,
                           std::uint32_t* lengthSent, std::uint32_t timeoutMs) override;
  bool MPUSBClose(PipeHandle pipe) override;
  std::uint32_t GetLastError() const override { return lastError_; }
  void EndOperation() override;
  std::vector<std::string> DevicePlaces(const char* deviceId) override;

  // The first call that differed from the trace, in words: which call or exchange, the trace's
  // line, and what differs ("exchange 37 (WriteFlash 0x000810, trace line 225): byte 9 is
  // 0x3c, the trace has 0x3d"). Nothing while the run follows the trace.
  const std::optional<std::string>& difference() const { return difference_; }
  // Calls of the trace not yet made.
  std::size_t callsLeft() const { return records_.size() - next_; }
  // Exchanges (writes) replayed so far.
  std::size_t exchanges() const { return exchanges_; }
  // Devices attached, as the latest replayed count or list of places says.
  std::uint32_t attachedDevices() const { return attached_; }

 private:
  struct Step {
    const TraceRecord* record;
    std::size_t line;
  };
  // The next recorded call, when it is of this kind; otherwise the difference is noted.
  const TraceRecord* Expect(TraceKind kind);
  // Notes the first difference; the call then fails.
  void Differ(const std::string& what);
  // "call 12 (trace line 14)", or for a write "exchange 3 (ReadFlash 0x3FFFFE, trace line 9)".
  std::string Where() const;
  void Pass(const TraceRecord& record);
  std::uint32_t Fail(std::uint32_t error) {
    lastError_ = error;
    return 0;
  }

  Trace trace_;
  std::vector<Step> records_;
  std::size_t next_ = 0;
  std::size_t exchanges_ = 0;
  DeviceClock* clock_;
  std::uint32_t lastError_ = ERROR_SUCCESS;
  std::uint32_t attached_ = 0;
  std::optional<std::string> difference_;
};

}  // namespace vantro
