/*
 * Answers a program's MPUSB calls from a recorded trace and checks that the program makes the same
 * calls in the same order. The constructor picks the records of one session; each call then takes
 * the next one through Expect, compares its arguments if it has any, and lets Pass replay the
 * recorded duration and error before it returns the recorded result. The first mismatch goes to
 * Differ and is final: later calls fail without moving on in the trace.
 */
#include "rigs/replay/trace_library.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "trace/exchange_printer.h"

namespace vantro {
namespace {

std::string Byte(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

std::string PacketName(const std::vector<std::uint8_t>& packet) {
  // The qualified name reaches the function outside this unnamed namespace; unqualified, the call
  // would find this one and recurse without end.
  return packet.empty() ? std::string("an empty packet") : vantro::PacketName(packet);
}

// Gives a null argument a printable form, so that it can be compared and put in a message without
// building a string from a null pointer.
std::string Text(const char* text) {
  return text == nullptr ? std::string("(none)") : std::string(text);
}

}  // namespace

TraceLibrary::TraceLibrary(Trace trace, const std::string& session, DeviceClock* clock)
    : trace_(std::move(trace)), clock_(clock) {
  for (std::size_t i = 0; i < trace_.records.size(); ++i) {
    const TraceRecord& record = trace_.records[i];
    // Arrivals and departures follow from the counts and places replayed.
    if (record.session == session && !record.IsEvent())
      records_.push_back(Step{&record, i < trace_.lines.size() ? trace_.lines[i] : 0});
  }
}

// next_ is the number of the call under way, counted from 1, so its record is at next_ - 1. Expect
// must have counted a call before this runs.
std::string TraceLibrary::Where() const {
  if (next_ > records_.size())
    return "call " + std::to_string(next_) + " (after the trace's last call)";
  const Step& step = records_[next_ - 1];
  const std::string line = "trace line " + std::to_string(step.line);
  if (step.record->kind == TraceKind::Write)
    return "exchange " + std::to_string(exchanges_) + " (" + PacketName(step.record->data) + ", " +
           line + ")";
  return "call " + std::to_string(next_) + " (" + line + ")";
}

// Only the first difference is kept, since what follows it is a consequence. Where reads next_ and
// exchanges_ as they stand, so both must already count the call at fault.
void TraceLibrary::Differ(const std::string& what) {
  if (!difference_)
    difference_ = Where() + ": " + what;
  attached_ = 0;
}

// Moves on to the next record and returns it when its kind matches, or null after noting the
// difference. Once a difference is set, nothing is counted any more, so callers must handle null
// on every call.
const TraceRecord* TraceLibrary::Expect(TraceKind kind) {
  if (difference_)
    return nullptr;
  ++next_;
  if (kind == TraceKind::Write)
    ++exchanges_;
  // With five records, the sixth call makes next_ 6 and ends here, before the index below could
  // pass the end.
  if (next_ > records_.size()) {
    Differ(std::string("the program calls ") + TraceKindName(kind));
    return nullptr;
  }
  const TraceRecord& record = *records_[next_ - 1].record;
  if (record.kind != kind) {
    if (kind == TraceKind::Write)
      --exchanges_;  // named as a call: the trace has no exchange here
    Differ(std::string("the program calls ") + TraceKindName(kind) + ", the trace has " +
           TraceKindName(record.kind));
    return nullptr;
  }
  return &record;
}

// Replays the side effects of a matched call, so callers run it only after their arguments have
// been compared. Without a clock no time passes. A call that succeeded leaves lastError_ as it
// was.
void TraceLibrary::Pass(const TraceRecord& record) {
  if (clock_ != nullptr)
    clock_->Wait(record.duration);
  if (record.Failed())
    lastError_ = record.error;
}

std::uint32_t TraceLibrary::MPUSBGetDLLVersion() {
  const TraceRecord* record = Expect(TraceKind::GetDllVersion);
  if (record == nullptr)
    return 0;
  Pass(*record);
  return static_cast<std::uint32_t>(record->result);
}

std::uint32_t TraceLibrary::MPUSBGetDeviceCount(const char* deviceId) {
  const TraceRecord* record = Expect(TraceKind::GetDeviceCount);
  if (record == nullptr)
    return 0;
  if (Text(deviceId) != record->deviceId) {
    Differ("the device \"" + Text(deviceId) + "\", the trace has \"" + record->deviceId + "\"");
    return 0;
  }
  Pass(*record);
  // The recorded count also becomes the number of attached devices, which Differ sets back to 0.
  attached_ = static_cast<std::uint32_t>(record->result);
  return attached_;
}

std::vector<std::string> TraceLibrary::DevicePlaces(const char* deviceId) {
  const TraceRecord* record = Expect(TraceKind::DevicePlaces);
  if (record == nullptr)
    return {};
  if (Text(deviceId) != record->deviceId) {
    Differ("the device \"" + Text(deviceId) + "\", the trace has \"" + record->deviceId + "\"");
    return {};
  }
  Pass(*record);
  // No count is recorded for this call, so the number of places stands for it.
  attached_ = static_cast<std::uint32_t>(record->places.size());
  return record->places;
}

PipeHandle TraceLibrary::MPUSBOpen(std::uint32_t instance, const char* deviceId,
                                   const char* endpoint, std::uint32_t direction,
                                   std::uint32_t /*reserved*/) {
  // Both ways of leaving the trace look to the program like a device that is not there: an invalid
  // handle with ERROR_FILE_NOT_FOUND.
  const TraceRecord* record = Expect(TraceKind::Open);
  if (record == nullptr) {
    lastError_ = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  // The chain stops at the first argument that differs, so the message names one cause even when
  // several are wrong.
  std::string differs;
  if (instance != record->instance)
    differs = "instance " + std::to_string(instance) + ", the trace has " +
              std::to_string(record->instance);
  else if (Text(deviceId) != record->deviceId)
    differs = "the device \"" + Text(deviceId) + "\", the trace has \"" + record->deviceId + "\"";
  else if (Text(endpoint) != record->endpoint)
    differs = "the endpoint \"" + Text(endpoint) + "\", the trace has \"" + record->endpoint + "\"";
  else if (direction != record->direction)
    differs = "direction " + std::to_string(direction) + ", the trace has " +
              std::to_string(record->direction);
  if (!differs.empty()) {
    Differ(differs);
    lastError_ = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  // An open that failed in the trace matches too: Pass sets its error and the recorded result is
  // returned as the handle.
  Pass(*record);
  return static_cast<PipeHandle>(record->result);
}

std::uint32_t TraceLibrary::MPUSBWrite(PipeHandle pipe, const void* data, std::uint32_t length,
                                       std::uint32_t* lengthSent, std::uint32_t timeoutMs) {
  if (lengthSent)
    *lengthSent = 0;
  // A write that the trace does not have fails as a transfer; once the run has left the
  // trace, the device is gone.
  const bool gone = difference_.has_value();
  // Expect may set difference_ itself, which is why gone is read before it. The write that leaves
  // the trace gets ERROR_GEN_FAILURE, and later ones ERROR_INVALID_HANDLE.
  const TraceRecord* record = Expect(TraceKind::Write);
  if (record == nullptr)
    return Fail(gone ? ERROR_INVALID_HANDLE : ERROR_GEN_FAILURE);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::vector<std::uint8_t>& recorded = record->data;
  // The shared bytes are compared before the lengths, so a wrong byte is reported ahead of a wrong
  // size. If 3 bytes are sent where 2 were recorded and the first 2 agree, the loop passes and the
  // length check reports it.
  const std::size_t common = std::min<std::size_t>(length, recorded.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (bytes[i] != recorded[i]) {
      Differ("byte " + std::to_string(i) + " is " + Byte(bytes[i]) + ", the trace has " +
             Byte(recorded[i]));
      return Fail(ERROR_GEN_FAILURE);
    }
  }
  if (length != recorded.size()) {
    Differ("the program sends " + std::to_string(length) + " bytes, the trace has " +
           std::to_string(recorded.size()));
    return Fail(ERROR_GEN_FAILURE);
  }
  // A wrong pipe fails as a bad handle even when it is the first difference, unlike the other
  // arguments.
  if (pipe != record->pipe) {
    Differ("written on pipe " + std::to_string(pipe) + ", the trace has pipe " +
           std::to_string(record->pipe));
    return Fail(ERROR_INVALID_HANDLE);
  }
  if (timeoutMs != record->timeoutMs) {
    Differ("a time-out of " + std::to_string(timeoutMs) + " ms, the trace has " +
           std::to_string(record->timeoutMs) + " ms");
    return Fail(ERROR_GEN_FAILURE);
  }
  // From here the outcome is the recorded one, which may itself be a failure or a partial
  // transfer.
  Pass(*record);
  if (lengthSent)
    *lengthSent = record->transferred;
  return static_cast<std::uint32_t>(record->result);
}

std::uint32_t TraceLibrary::MPUSBRead(PipeHandle pipe, void* data, std::uint32_t length,
                                      std::uint32_t* lengthRead, std::uint32_t timeoutMs) {
  if (lengthRead)
    *lengthRead = 0;
  const bool gone = difference_.has_value();
  const TraceRecord* record = Expect(TraceKind::Read);
  if (record == nullptr)
    return Fail(gone ? ERROR_INVALID_HANDLE : ERROR_GEN_FAILURE);
  if (pipe != record->pipe) {
    Differ("read on pipe " + std::to_string(pipe) + ", the trace has pipe " +
           std::to_string(record->pipe));
    return Fail(ERROR_INVALID_HANDLE);
  }
  if (length != record->length) {
    Differ("the program asks for " + std::to_string(length) + " bytes, the trace for " +
           std::to_string(record->length));
    return Fail(ERROR_GEN_FAILURE);
  }
  if (timeoutMs != record->timeoutMs) {
    Differ("a time-out of " + std::to_string(timeoutMs) + " ms, the trace has " +
           std::to_string(record->timeoutMs) + " ms");
    return Fail(ERROR_GEN_FAILURE);
  }
  Pass(*record);
  // A read that failed in the trace leaves the caller's buffer untouched and the count at 0. The
  // copy is capped at length, so a record holding more data than was asked for cannot overrun the
  // buffer.
  if (record->result != 0) {
    std::copy_n(record->data.begin(), std::min<std::size_t>(record->data.size(), length),
                static_cast<std::uint8_t*>(data));
    if (lengthRead)
      *lengthRead = record->transferred;
  }
  return static_cast<std::uint32_t>(record->result);
}

bool TraceLibrary::MPUSBClose(PipeHandle pipe) {
  const TraceRecord* record = Expect(TraceKind::Close);
  if (record == nullptr)
    return false;
  if (pipe != record->pipe) {
    Differ("closes pipe " + std::to_string(pipe) + ", the trace has pipe " +
           std::to_string(record->pipe));
    return false;
  }
  Pass(*record);
  return record->result != 0;
}

// The end of an operation is a record of its own and takes its turn like a call. Nothing is
// returned, so a mismatch shows only in the stored difference and in the calls that fail after it.
void TraceLibrary::EndOperation() {
  if (const TraceRecord* record = Expect(TraceKind::EndOperation))
    Pass(*record);
}

}  // namespace vantro
