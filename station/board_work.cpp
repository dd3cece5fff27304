#include "station/board_work.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <vector>

#include "core/version.h"
#include "operations/device_places.h"
#include "operations/flash_area.h"
#include "operations/operations.h"
#include "station/board_commands.h"
#include "station/exit_status.h"
#include "station/serial_numbers.h"

namespace vantro {

std::variant<std::shared_ptr<const LoadedImage>, Failure> LoadStationImage(
    const CommandRequest& request, UsbLibrary& library, BoardReporter& reporter) {
  BoardRun loader(library, std::string(), request, reporter);
  if (const auto failure = loader.LoadHexFile())
    return *failure;
  const TPIC& image = loader.session().PicImage;
  const int target = request.target.value_or(kTargetPic18F4550);
  FitCheck fit =
      CheckImageFits(image, target, request.kind == CommandKind::Upload ? "written" : "compared");
  const std::string hexFile = "The HEX file";
  if (request.binary && fit.message.rfind(hexFile, 0) == 0)
    fit.message.replace(0, hexFile.size(), "The binary file");
  if (fit.refusal == FitRefusal::DataBeyondEnd ||
      (fit.refusal == FitRefusal::NoApplicationData && request.kind == CommandKind::Upload))
    return loader.Fail(kFileRefused, fit.message);
  if (request.serial && request.kind == CommandKind::Upload) {
    if (const auto refusal = RefuseSerialPlace(image, request.serial->address,
                                               ApplicationAreaEnd(target), request.serialOverwrite))
      return loader.Fail(kFileRefused, *refusal);
  }
  auto loaded = std::make_shared<LoadedImage>();
  loaded->image = image;
  loaded->hexFile = loader.session().hexFile;
  return std::shared_ptr<const LoadedImage>(std::move(loaded));
}

BoardDone WorkOnBoard(const StationWork& work, StationBoard& board, BoardReporter& reporter,
                      const BoardTime& boardTime) {
  BoardDone done;
  CommandRequest& own = done.request;
  own = work.request;
  own.skipApplication = !work.activate;
  own.activateFirst = work.activate;
  if (own.kind == CommandKind::Read)
    own.numberedFrom = board.number;
  BoardRun run(board.library, board.place, own, reporter);
  CommandOutcome& outcome = done.outcome;
  outcome = RunOnBoard(run, RunBoardCommand, boardTime);
  if (outcome.status == kInterrupted)
    outcome.status = work.interruptStatus ? work.interruptStatus() : kInterrupted;

  BoardOutcome& result = done.station;
  if (outcome.skipped) {
    result.end = BoardEnd{BoardResult::Skipped, kDone, false};
  } else if (outcome.status == kDone) {
    result.end = BoardEnd{BoardResult::Ok, kDone, own.resetAfter};
    result.written = outcome.written;
  } else {
    result.end = BoardEnd{BoardResult::Failed, outcome.status, false};
  }
  if (outcome.serialExhausted) {
    result.stopStation = true;
    result.stationStatus = kFailed;
  }
  if (!outcome.writtenFile.empty())
    own.file = outcome.writtenFile;  // the record names the file the read made
  return done;
}

bool IsTheBoardReset(StationBoard& board, Reporter& reporter) {
  Session session(board.library, reporter);
  struct EndOperation {
    UsbLibrary& library;
    ~EndOperation() { library.EndOperation(); }
  } end{board.library};
  const DetectionResult& found = CheckForUsbKolvat(session);
  if (found.answer == DeviceAnswer::Application)
    return true;
  if (!found.bootloaderFound)
    return true;
  const WrittenMark* mark = board.returning;
  if (mark == nullptr)
    return false;
  std::vector<std::uint8_t> bytes;
  const AreaResult first = ReadFlashRange(session, mark->address, mark->address + 15, bytes);
  if (!first.complete || bytes.size() != mark->bytes.size() ||
      !std::equal(bytes.begin(), bytes.end(), mark->bytes.begin()))
    return false;
  if (mark->serialAddress) {
    const AreaResult serial = ReadFlashRange(session, *mark->serialAddress,
                                             *mark->serialAddress + kSerialBytes - 1, bytes);
    if (!serial.complete || bytes.size() != kSerialBytes ||
        SerialFromBytes(std::span<const std::uint8_t, kSerialBytes>(bytes.data(), kSerialBytes)) !=
            mark->serial)
      return false;
  }
  return true;
}

std::optional<std::string> LogBoard(BoardLog* log, const std::string& object,
                                    const CommandRequest& request, const CommandOutcome& outcome,
                                    const RecordContext& context) {
  if (log == nullptr)
    return std::nullopt;
  BoardRecord record;
  record.boardObject = object;
  record.ended = std::chrono::system_clock::now();
  record.file = request.file;
  // A read's file is the one it made; the others' is the file as read once at the start.
  if (request.kind == CommandKind::Read)
    record.fileSha256 = outcome.status == kDone ? FileSha256(request.file).value_or("") : "";
  else if (request.firmware)
    record.fileSha256 = request.firmware->sha256();
  record.serialSkipped =
      outcome.serial && outcome.status != kDone && request.kind == CommandKind::Upload;
  record.attempts = outcome.attempts;
  record.version = std::string(kVersion);
  record.areaSha256 = outcome.verifiedSha256;
  record.usedBlocksOnly = outcome.usedBlocksOnly;
  record.context = context;
  return log->Append(record);
}

}  // namespace vantro
