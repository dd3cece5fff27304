// The work of one command on one board: everything between the choice of the device and the
// status. It talks to the board through the library of its place (which sees that board alone,
// as instance 0) and reports through a BoardReporter, so that the same work can go on for
// several boards side by side, each with a reporter of its own, under any front end (the
// terminal, a station's window). The steps that the commands share are here (load the file,
// detect, choose the target, check the fit, follow the device after a reset), and so is the
// work of the commands a station runs on each board (board_commands.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/device_clock.h"
#include "operations/firmware_file.h"
#include "operations/flash_area.h"
#include "operations/operations.h"
#include "operations/reporter.h"
#include "operations/session.h"
#include "station/flashing_station.h"
#include "station/serial_numbers.h"

namespace vantro {

enum class CommandKind { Detect, Upload, Verify, Read, Erase, Reset, Activate };

struct FlashRange {
  std::uint32_t first;
  std::uint32_t last;
};

// A file loaded once for many boards (the station): the image and the reader's state, which
// each board's session starts from instead of loading the file again.
struct LoadedImage {
  TPIC image{};
  HexFileState hexFile;
};

struct CommandRequest {
  CommandKind kind = CommandKind::Detect;
  std::string file;                      // upload and verify: the HEX file; read: the file made
  std::optional<int> target;             // --target, as an item of the target selection
  bool writeAll = false;                 // upload --write-all
  bool resetAfter = false;               // upload --reset
  std::optional<FlashRange> range;       // read --range
  bool binary = false;                   // the file is a raw binary, not Intel HEX
  std::uint32_t address = 0x0800;        // upload and verify of a binary: where byte 0 goes
  std::chrono::milliseconds wait{5000};  // activate and reset: how long to wait for the device
  // upload --only-used: only the blocks that the file sets a byte in
  bool onlyUsed = false;
  // --read-size: the read-back's reads (16: as the window reads)
  ReadLength reads = ReadLength::Longest;
  // A command that needs the bootloader leaves a device that runs application firmware alone,
  // without an error (the run over every device).
  bool skipApplication = false;
  // ... or hands it over to its bootloader first (watch --activate).
  bool activateFirst = false;
  // upload: a serial number per board at serial->address, from serials; verify: the number's
  // 4 bytes at serial->address are left out of the comparison.
  std::optional<SerialPlan> serial;
  SerialNumbers* serials = nullptr;
  bool serialOverwrite = false;
  int retries = 0;  // upload --retry: more attempts after a failed one
  // read with OUT "-": the file's bytes go to this stream (standard output) instead.
  std::FILE* standardOutput = nullptr;
  // read under watch: the file goes to the first free name FILE-PLACE-N, N from this on,
  // never over a file (file is the station's OUT).
  std::optional<std::size_t> numberedFrom;
  // upload and verify: the file's bytes as read once at the start, which are loaded (and whose
  // digest the log names) instead of the file on disk.
  std::shared_ptr<FirmwareFile> firmware;
  // The image loaded once for every board of a station: no board loads the file again.
  std::shared_ptr<const LoadedImage> loaded;
};

// What a device command learnt of its board, for every object and log record alike: the chip's
// name as the chip check names it, the device ID word as read (DEVID2 << 8 | DEVID1, revision
// bits included), the bootloader's version, and the serial number (stamped or found) when
// --serial was asked for. What was not learnt is null.
struct DeviceFacts {
  std::optional<std::string> chip;
  std::optional<std::uint16_t> deviceId;
  std::optional<std::uint8_t> bootloaderVersion;
  bool serialAsked = false;
  std::optional<std::uint32_t> serial;
};

struct CommandOutcome {
  int status = 0;
  std::string message;   // one line: what came of it
  bool skipped = false;  // application firmware answered, and the request skips it
  std::optional<DeviceDuration> deviceTime;
  std::optional<std::uint32_t> serial;  // stamped into the board's image (or found by verify)
  bool serialExhausted = false;         // no serial number was left
  int attempts = 1;                     // of the upload
  std::string writtenFile;              // read: the file it made
  DeviceFacts facts;                    // what was learnt of the board, for its object
  // upload --only-used: the blocks written and verified
  std::optional<std::size_t> onlyBlocks;
  // upload --reset: what was written before the reset, to tell the board when it comes back
  std::optional<WrittenMark> written;
  // upload: the SHA-256 of what was verified (the application area, or under only-used the
  // used blocks), from the image that matched
  std::optional<std::string> verifiedSha256;
  bool usedBlocksOnly = false;
  bool flashSent = false;  // the command sent a packet to erase, write or read the flash
};

// How a command's run ends: a status and a message; an error message is also reported as the
// run's error (BoardRun::Fail).
struct Failure {
  int status;
  std::string message;
};

// The operations' reporter with what the work on a board tells beside the operations' own
// reports. A front end implements it for each board it works on.
class BoardReporter : public Reporter {
 public:
  // A line that the work adds of its own ("-- chip: PIC18F4550", "-- serial number #1042 at
  // 0x7FF0").
  virtual void Result(const std::string& line) = 0;
  // What the user should know although the work goes on (a file's EEPROM data not written).
  virtual void Warning(const std::string& text) = 0;
  // Why the work on the board failed: the failure's message.
  virtual void Error(const std::string& text) = 0;
  // The upload's firmware is signed; resetFollows: the reset comes next (upload --reset).
  virtual void FirmwareSigned(bool /*resetFollows*/) {}
  // Why the work stopped at its safe point (a stop was asked for), with what that leaves ("the
  // firmware is not signed"; may be empty): "interrupted; the firmware is not signed".
  virtual std::string Stopped(const std::string& what) const {
    return what.empty() ? "interrupted" : "interrupted; " + what;
  }
  // A verification found differences: the message ("3 bytes differ, first at 0x0800 ..."), which
  // a Result line has shown already.
  virtual void DifferencesFound(const std::string& /*message*/) {}
};

class BoardRun {
 public:
  // library: the library of the place, which sees the board there alone (as instance 0); an
  // empty place for the station's load before any board.
  BoardRun(UsbLibrary& library, std::string place, const CommandRequest& request,
           BoardReporter& reporter);
  BoardRun(const BoardRun&) = delete;
  BoardRun& operator=(const BoardRun&) = delete;

  // The steps the commands share; each says how the command ends when it does not go on.
  Failure Fail(int status, const std::string& message);
  // The command stopped at its safe point (status 130): says why (BoardReporter::Stopped).
  Failure Stopped(const std::string& what);
  std::optional<Failure> LoadHexFile();
  // A raw binary instead (the request says which): its bytes from the address on.
  std::optional<Failure> LoadBinary();
  // Where and why the file was refused, as compilers report a line: "FILE:LINE:COL: cause",
  // at the start of the line so that editors can jump to it.
  Failure FileFault(const std::string& located);
  std::optional<Failure> Detect(bool bootloaderNeeded);
  std::optional<Failure> ChooseTarget();
  std::optional<Failure> CheckFit(const char* outcome);
  // The file against the bootloader's device: load, detect, choose the target, check the fit
  // ("written" for an upload, "compared" for a verification).
  std::optional<Failure> PrepareFile(const char* outcome);
  // After a reset or a hand-over: waits until a device answers again at the place (the
  // bootloader, when it is needed), and runs detection there.
  std::optional<Failure> FollowDevice(bool bootloaderNeeded);

  const CommandRequest& request() const { return request_; }
  const std::string& place() const { return place_; }
  BoardReporter& reporter() { return reporter_; }
  Session& session() { return *session_; }
  UsbLibrary& library() { return library_; }
  int target() const { return target_; }
  std::uint32_t AreaEnd() const;
  // What detection (or following the device) found, for the message.
  std::string& detected() { return detected_; }
  // What the command tells of the board beside its status.
  void SetSerial(std::uint32_t number) { serial_ = number; }
  const std::optional<std::uint32_t>& outcomeSerial() const { return serial_; }
  void SetSerialExhausted() { serialExhausted_ = true; }
  void SetAttempts(int attempts) { attempts_ = attempts; }
  void SetWrittenFile(const std::string& file) { writtenFile_ = file; }
  void SetOnlyBlocks(std::size_t blocks) { onlyBlocks_ = blocks; }
  void SetWritten(const WrittenMark& mark) { written_ = mark; }
  void SetVerified(const std::string& sha256, bool usedBlocksOnly) {
    verifiedSha256_ = sha256;
    usedBlocksOnly_ = usedBlocksOnly;
  }
  // The command goes on to erase, write or read the flash: each packet that goes out from here
  // on is one of those (or the signature, or the reset after them), and the first of them is
  // what a device time is told for. A command that stops before it sent one (a stop at its
  // first safe point, a closed output) has sent none.
  void FlashBegins() { flashFrom_ = session_->link.packetsSent(); }
  // The chip check's answer, for the object's chip and device_id.
  void NoteChip(const ChipCheck& check);

  // What came of the run that ended so.
  CommandOutcome Outcome(const Failure& end) const;

 private:
  UsbLibrary& library_;
  std::string place_;
  const CommandRequest& request_;
  BoardReporter& reporter_;
  std::unique_ptr<Session> session_;  // on the heap: it holds the half-megabyte chip image
  int target_;                        // the target selection's item in force
  std::string detected_;
  bool skipped_ = false;  // application firmware, left alone on request
  std::optional<std::uint32_t> serial_;
  bool serialExhausted_ = false;
  int attempts_ = 1;
  std::string writtenFile_;
  DeviceFacts facts_;
  std::optional<std::size_t> onlyBlocks_;
  std::optional<WrittenMark> written_;
  std::optional<std::string> verifiedSha256_;
  bool usedBlocksOnly_ = false;
  // The link's count of packets sent when the work on the flash began.
  std::optional<std::uint64_t> flashFrom_;
};

// The device time of the board being worked on, where it is known.
using BoardTime = std::function<std::optional<DeviceDuration>()>;

// Runs the work on the board and gathers its outcome, with the device time it took (boardTime,
// when set, is read before and after); the library's operation has ended (EndOperation) when
// this returns.
CommandOutcome RunOnBoard(BoardRun& run, const std::function<Failure(BoardRun&)>& work,
                          const BoardTime& boardTime);

inline constexpr const char* kEepromWarning =
    "warning: the bootloader writes neither EEPROM nor configuration data; the file's EEPROM and "
    "configuration data are not written";

}  // namespace vantro
