// The recording layer over the USB library seam: a library that passes every call on to
// another and tells observers what it was, with its arguments, its results, the last-error code
// a failed call left and how long it took. What went over the bus can so be shown (one line
// per exchange) and kept (a trace file) for every backend and platform, without root and
// without a bus monitor. It also notes the arrivals and departures of devices as the counts and
// places that the library returns show them.
//
// One recording library serves one session, like the library it wraps; the observers may be
// shared by the libraries of several sessions and are then called from their threads at the
// same time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trace/trace_record.h"
#include "transport/usb_library.h"

namespace vantro {

class TraceObserver {
 public:
  virtual ~TraceObserver() = default;
  // One call (or event), once it has returned.
  virtual void Record(const TraceRecord& record) = 0;
};

// What the times of a recording count.
struct TraceClock {
  std::function<DeviceDuration()> now;
  std::string name;  // "wall" or "device", as the trace header says
};

// The computer's clock (steady, since an arbitrary start).
TraceClock WallTraceClock();

// Passes each record on to every observer, in order.
class TraceFanOut : public TraceObserver {
 public:
  void Add(std::shared_ptr<TraceObserver> observer) { observers_.push_back(std::move(observer)); }
  bool empty() const { return observers_.empty(); }
  void Record(const TraceRecord& record) override {
    for (const auto& observer : observers_)
      observer->Record(record);
  }

 private:
  std::vector<std::shared_ptr<TraceObserver>> observers_;
};

class RecordingLibrary : public UsbLibrary {
 public:
  // session: empty for the library that sees every device, else the place a session's own
  // library is bound to. The recording's times count from the moment it is made.
  RecordingLibrary(UsbLibrary& inner, std::shared_ptr<TraceObserver> observer, TraceClock clock,
                   std::string session = {});
  RecordingLibrary(std::unique_ptr<UsbLibrary> inner, std::shared_ptr<TraceObserver> observer,
                   TraceClock clock, std::string session = {});
  // A recording that goes on from another one (the library of the one device a command works
  // on, after the library that sees every device has found it): the same observers, clock,
  // start and session, and what the other one last saw attached, so that the records of the
  // two read as those of one library.
  RecordingLibrary(std::unique_ptr<UsbLibrary> inner, const RecordingLibrary& continued);

  std::uint32_t MPUSBGetDLLVersion() override;
  std::uint32_t MPUSBGetDeviceCount(const char* deviceId) override;
  PipeHandle MPUSBOpen(std::uint32_t instance, const char* deviceId, const char* endpoint,
                       std::uint32_t direction, std::uint32_t reserved) override;
  std::uint32_t MPUSBRead(PipeHandle pipe, void* data, std::uint32_t length,
                          std::uint32_t* lengthRead, std::uint32_t timeoutMs) override;
  std::uint32_t MPUSBWrite(PipeHandle pipe, const void* data, std::uint32_t length,
                           std::uint32_t* lengthSent, std::uint32_t timeoutMs) override;
  bool MPUSBClose(PipeHandle pipe) override;
  // Not recorded: the code is recorded with the call that failed.
  std::uint32_t GetLastError() const override { return inner_.GetLastError(); }
  UsbErrorDetail LastErrorDetail() const override { return inner_.LastErrorDetail(); }
  void EndOperation() override;
  std::vector<std::string> DevicePlaces(const char* deviceId) override;
  // Not recorded: the places it waits on are, when they are asked for.
  bool WaitForPlacesChange(const char* deviceId, std::chrono::milliseconds timeout) override {
    return inner_.WaitForPlacesChange(deviceId, timeout);
  }

 private:
  TraceRecord Begin(TraceKind kind) const;
  void Finish(TraceRecord& record);
  // Arrivals and departures since the last count or list of places.
  void NoteCount(std::uint32_t count);
  void NotePlaces(const std::vector<std::string>& places);
  void Event(TraceKind kind, std::vector<std::string> places, std::uint32_t count);

  std::unique_ptr<UsbLibrary> owned_;
  UsbLibrary& inner_;
  std::shared_ptr<TraceObserver> observer_;
  TraceClock clock_;
  DeviceDuration origin_;
  std::string session_;
  std::optional<std::vector<std::string>> knownPlaces_;
  std::optional<std::uint32_t> knownCount_;
};

}  // namespace vantro
