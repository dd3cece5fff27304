// What went over the USB library seam, one record per call, and the trace file that keeps the
// records of a run: JSON lines, a header line first (format, program version, command line,
// clock), then one line per call in the order the calls were made, with the device's arrivals
// and departures between them. tests/traces/README.md describes the format for those who read
// or write traces elsewhere; the reader below accepts exactly what the writer writes, and
// ignores keys it does not know, so that later versions may add some.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device_clock.h"
#include "transport/usb_library.h"

namespace vantro {

inline constexpr int kTraceFormat = 1;

enum class TraceKind {
  GetDllVersion,   // "MPUSBGetDLLVersion"
  GetDeviceCount,  // "MPUSBGetDeviceCount"
  DevicePlaces,    // "DevicePlaces"
  Open,            // "MPUSBOpen"
  Write,           // "MPUSBWrite"
  Read,            // "MPUSBRead"
  Close,           // "MPUSBClose"
  EndOperation,    // "EndOperation"
  Arrived,         // event "arrived": a device is there that was not at the call before
  Left,            // event "left": a device that was there is gone
};

struct TraceRecord {
  TraceKind kind = TraceKind::EndOperation;
  // Empty for the library that sees every device; the place that a session's own library is
  // bound to (the run over every device, one session per place).
  std::string session;
  DeviceDuration start{};     // since the recording began, on the trace's clock
  DeviceDuration duration{};  // of the call

  // Arguments.
  std::string deviceId;                    // GetDeviceCount, DevicePlaces, Open
  std::uint32_t instance = 0;              // Open
  std::string endpoint;                    // Open
  std::uint32_t direction = 0;             // Open: WriteDirection or ReadDirection
  PipeHandle pipe = INVALID_HANDLE_VALUE;  // Write, Read, Close
  std::uint32_t length = 0;                // Write: bytes given; Read: bytes asked for
  std::uint32_t timeoutMs = 0;             // Write, Read
  // Write: the bytes given to send; Read: the bytes read (after a read that worked).
  std::vector<std::uint8_t> data;

  // Results.
  // GetDllVersion: the version; GetDeviceCount: the count (also Arrived and Left from a count:
  // the count now); Open: the pipe handle (INVALID_HANDLE_VALUE when it failed); Write, Read:
  // the call's nonzero or 0; Close: 1 or 0.
  std::uint64_t result = 0;
  std::uint32_t transferred = 0;    // Write: bytes sent; Read: bytes read
  std::uint32_t error = 0;          // the last-error code after a failed call; 0 otherwise
  std::vector<std::string> places;  // DevicePlaces: its result; Arrived, Left: the place

  // The call failed (and left its last-error code in error).
  bool Failed() const;
  bool IsEvent() const { return kind == TraceKind::Arrived || kind == TraceKind::Left; }
};

struct TraceHeader {
  int format = kTraceFormat;
  std::string program;                   // "vantro-cli 3.5"
  std::vector<std::string> commandLine;  // as the program was started
  // What the times count: "wall" (the computer's clock) or "device" (the device time of
  // emulated devices: what a real chip would take).
  std::string clock = "wall";
};

struct Trace {
  TraceHeader header;
  std::vector<TraceRecord> records;
  std::vector<std::size_t> lines;  // the file's line number (from 1) of each record
};

// The name of the call or event as the trace writes it ("MPUSBWrite", "arrived").
const char* TraceKindName(TraceKind kind);

// One line of JSON, without the line end.
std::string TraceHeaderJson(const TraceHeader& header);
std::string TraceRecordJson(const TraceRecord& record);

// Nothing, with the reason in error, for a line that is not a header or record of this format.
std::optional<TraceHeader> ParseTraceHeader(std::string_view line, std::string& error);
std::optional<TraceRecord> ParseTraceRecord(std::string_view line, std::string& error);

// A whole trace; the error names the line ("line 12: ...").
std::optional<Trace> ReadTrace(std::istream& in, std::string& error);
std::optional<Trace> ReadTraceFile(const std::string& path, std::string& error);

// "00 02 04 01": bytes as two lowercase hex digits each, separated by spaces ("" for none).
std::string SpacedHex(const std::vector<std::uint8_t>& bytes);

}  // namespace vantro
