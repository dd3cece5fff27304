#include "trace/recording_library.h"

#include <algorithm>
#include <chrono>

namespace vantro {

TraceClock WallTraceClock() {
  return TraceClock{[] { return std::chrono::steady_clock::now().time_since_epoch(); }, "wall"};
}

RecordingLibrary::RecordingLibrary(UsbLibrary& inner, std::shared_ptr<TraceObserver> observer,
                                   TraceClock clock, std::string session)
    : inner_(inner),
      observer_(std::move(observer)),
      clock_(std::move(clock)),
      origin_(clock_.now()),
      session_(std::move(session)) {}

RecordingLibrary::RecordingLibrary(std::unique_ptr<UsbLibrary> inner,
                                   std::shared_ptr<TraceObserver> observer, TraceClock clock,
                                   std::string session)
    : owned_(std::move(inner)),
      inner_(*owned_),
      observer_(std::move(observer)),
      clock_(std::move(clock)),
      origin_(clock_.now()),
      session_(std::move(session)) {}

RecordingLibrary::RecordingLibrary(std::unique_ptr<UsbLibrary> inner,
                                   const RecordingLibrary& continued)
    : owned_(std::move(inner)),
      inner_(*owned_),
      observer_(continued.observer_),
      clock_(continued.clock_),
      origin_(continued.origin_),
      session_(continued.session_),
      knownPlaces_(continued.knownPlaces_),
      knownCount_(continued.knownCount_) {}

TraceRecord RecordingLibrary::Begin(TraceKind kind) const {
  TraceRecord record;
  record.kind = kind;
  record.session = session_;
  record.start = clock_.now() - origin_;
  return record;
}

void RecordingLibrary::Finish(TraceRecord& record) {
  record.duration = clock_.now() - origin_ - record.start;
  if (record.Failed())
    record.error = inner_.GetLastError();
  observer_->Record(record);
}

void RecordingLibrary::Event(TraceKind kind, std::vector<std::string> places, std::uint32_t count) {
  TraceRecord event = Begin(kind);
  event.places = std::move(places);
  event.result = count;
  observer_->Record(event);
}

void RecordingLibrary::NoteCount(std::uint32_t count) {
  if (knownCount_ && count != *knownCount_) {
    const TraceKind kind = count > *knownCount_ ? TraceKind::Arrived : TraceKind::Left;
    // Which device it was, the count does not say: one event per device, with the count.
    const std::uint32_t changed =
        count > *knownCount_ ? count - *knownCount_ : *knownCount_ - count;
    for (std::uint32_t i = 0; i < changed; ++i)
      Event(kind, {}, count);
  }
  knownCount_ = count;
}

void RecordingLibrary::NotePlaces(const std::vector<std::string>& places) {
  if (knownPlaces_) {
    for (const std::string& place : *knownPlaces_) {
      if (std::find(places.begin(), places.end(), place) == places.end())
        Event(TraceKind::Left, {place}, 0);
    }
    for (const std::string& place : places) {
      if (std::find(knownPlaces_->begin(), knownPlaces_->end(), place) == knownPlaces_->end())
        Event(TraceKind::Arrived, {place}, 0);
    }
  }
  knownPlaces_ = places;
  knownCount_ = static_cast<std::uint32_t>(places.size());
}

std::uint32_t RecordingLibrary::MPUSBGetDLLVersion() {
  TraceRecord record = Begin(TraceKind::GetDllVersion);
  const std::uint32_t version = inner_.MPUSBGetDLLVersion();
  record.result = version;
  Finish(record);
  return version;
}

std::uint32_t RecordingLibrary::MPUSBGetDeviceCount(const char* deviceId) {
  TraceRecord record = Begin(TraceKind::GetDeviceCount);
  record.deviceId = deviceId ? deviceId : "";
  const std::uint32_t count = inner_.MPUSBGetDeviceCount(deviceId);
  record.result = count;
  Finish(record);
  NoteCount(count);
  return count;
}

std::vector<std::string> RecordingLibrary::DevicePlaces(const char* deviceId) {
  TraceRecord record = Begin(TraceKind::DevicePlaces);
  record.deviceId = deviceId ? deviceId : "";
  std::vector<std::string> places = inner_.DevicePlaces(deviceId);
  record.places = places;
  Finish(record);
  NotePlaces(places);
  return places;
}

PipeHandle RecordingLibrary::MPUSBOpen(std::uint32_t instance, const char* deviceId,
                                       const char* endpoint, std::uint32_t direction,
                                       std::uint32_t reserved) {
  TraceRecord record = Begin(TraceKind::Open);
  record.instance = instance;
  record.deviceId = deviceId ? deviceId : "";
  record.endpoint = endpoint ? endpoint : "";
  record.direction = direction;
  const PipeHandle pipe = inner_.MPUSBOpen(instance, deviceId, endpoint, direction, reserved);
  record.result = pipe;
  Finish(record);
  return pipe;
}

std::uint32_t RecordingLibrary::MPUSBWrite(PipeHandle pipe, const void* data, std::uint32_t length,
                                           std::uint32_t* lengthSent, std::uint32_t timeoutMs) {
  TraceRecord record = Begin(TraceKind::Write);
  record.pipe = pipe;
  record.length = length;
  record.timeoutMs = timeoutMs;
  if (data != nullptr) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    record.data.assign(bytes, bytes + length);
  }
  std::uint32_t sent = 0;
  const std::uint32_t result = inner_.MPUSBWrite(pipe, data, length, &sent, timeoutMs);
  if (lengthSent)
    *lengthSent = sent;
  record.result = result;
  record.transferred = sent;
  Finish(record);
  return result;
}

std::uint32_t RecordingLibrary::MPUSBRead(PipeHandle pipe, void* data, std::uint32_t length,
                                          std::uint32_t* lengthRead, std::uint32_t timeoutMs) {
  TraceRecord record = Begin(TraceKind::Read);
  record.pipe = pipe;
  record.length = length;
  record.timeoutMs = timeoutMs;
  std::uint32_t read = 0;
  const std::uint32_t result = inner_.MPUSBRead(pipe, data, length, &read, timeoutMs);
  if (lengthRead)
    *lengthRead = read;
  record.result = result;
  record.transferred = read;
  if (result != 0 && data != nullptr) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    record.data.assign(bytes, bytes + std::min(read, length));
  }
  Finish(record);
  return result;
}

bool RecordingLibrary::MPUSBClose(PipeHandle pipe) {
  TraceRecord record = Begin(TraceKind::Close);
  record.pipe = pipe;
  const bool closed = inner_.MPUSBClose(pipe);
  record.result = closed ? 1 : 0;
  Finish(record);
  return closed;
}

void RecordingLibrary::EndOperation() {
  TraceRecord record = Begin(TraceKind::EndOperation);
  inner_.EndOperation();
  Finish(record);
}

}  // namespace vantro
