// How an operation reports while it runs: the narrow interface that each front end implements
// (the window, the terminal, the tests' recording reporter). Besides the messages of the log,
// the status texts and the notice boxes, an operation reports its progress, asks for a file,
// waits for the device, and asks whether it is to stop. What came of it is the operation's
// result (operations.h, flash_area.h, device_places.h), which the front end reads when the
// operation has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/log.h"
#include "transport/pipe_transport.h"

namespace vantro {

// The part of an operation that a progress report belongs to.
enum class Phase {
  Write,   // the upload's erase and write of the area, block by block
  Verify,  // the read-back and comparison
  Read,    // a range of flash read back into memory
  Erase,   // the area erased alone
};

// The device's work of a transfer, in frames of the full-speed bus (1 ms each) as the link and
// the chip take them (transfer_work.h): done so far, at the end of the running phase, and in
// all. The front ends tell the time left from it: the exchanges of the phases differ in cost
// (an erase or a write cycle keeps the reply a frame longer), and what is left of a transfer
// is rarely what is left of its bytes (blank blocks are not written, long reads carry 59).
struct TransferWork {
  std::uint64_t done = 0;
  std::uint64_t phaseEnd = 0;
  std::uint64_t total = 0;
};

// Where a transfer stands: bytesDone of bytesTotal, and the percentage the operation shows
// (the upload's is of the area's end address, as the window's gauge has it). differenceSeen:
// a verification has found a difference so far. A phase's first report comes at its start,
// with nothing done.
struct TransferProgress {
  Phase phase = Phase::Write;
  std::uint32_t bytesDone = 0;
  std::uint32_t bytesTotal = 0;
  int percent = 0;
  bool differenceSeen = false;
  TransferWork work;
};

// What kept a transfer from its good end. A verification that found differences went through
// to its end; a read or an erase whose exchange did not arrive whole stopped there.
struct TransferFailure {
  bool stopped = false;                        // stopped on request between two blocks or reads
  std::int32_t differences = 0;                // bytes that the verification could not verify
  std::optional<std::uint32_t> failedAddress;  // the read or erase that got no whole reply
  // Something on the device is wrong (as opposed to a stop that found nothing wrong).
  bool DeviceFault() const { return differences != 0 || failedAddress.has_value(); }
  // The transfer went through all its exchanges.
  bool WentToItsEnd() const { return !stopped && !failedAddress; }
};

struct OpenDialogSettings {
  std::string filter;
  std::string title;
  std::string fileName;
};

class Reporter : public MessagePort {
 public:
  // Where a transfer stands.
  virtual void Progress(const TransferProgress& progress) = 0;
  // The transfer has ended: everything done and nothing wrong, or what was wrong. Each
  // transfer ends in exactly one of the two; its display goes.
  virtual void Finished() = 0;
  virtual void Failed(const TransferFailure& failure) = 0;

  // Asks for a file to open; the chosen file's full path, or nothing on cancel.
  virtual std::optional<std::string> ChooseFile(const OpenDialogSettings& settings) = 0;

  // Waits the duration of device time (the hand-over's wait for the restart). The window
  // handles its events meanwhile.
  virtual void Wait(std::chrono::milliseconds duration) = 0;

  // Asked between two blocks or two reads: true stops the transfer at that point. Never asked
  // between a block's erase and its writes, nor before the signature of unverified firmware.
  virtual bool StopRequested() { return false; }

  // A write or read failed and the device did not go: the box "Error Code :" with the code.
  // The terminal says more (what the backend knows of it).
  virtual void TransferFailureNotice(const LinkFailure& failure) {
    ShowNotice("Error Code :" + std::to_string(failure.code));
  }

  // A write or read found the device gone. The window shows nothing (as the vendor program
  // closes the pipes in silence); the terminal may say what the backend knows of it.
  virtual void DeviceLost(const LinkFailure& /*failure*/) {}
};

}  // namespace vantro
