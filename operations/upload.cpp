#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/chip.h"
#include "core/hex_digits.h"
#include "core/runtime_failure.h"
#include "image/binary_image.h"
#include "image/hex_fault.h"
#include "image/hex_reader.h"
#include "image/image_fit.h"
#include "operations/operations.h"
#include "operations/read_back.h"
#include "operations/transfer_work.h"
#include "transport/command_packets.h"

namespace vantro {
namespace {

// One EraseFlash, then four WriteFlash.
constexpr std::uint32_t kWritesPerBlock = kEraseBlockSize / kFlashChunkSize;

// The byte that the chip must hold at an address: the low 8 bits of the image cell.
std::uint8_t ImageByte(const TPIC& image, std::uint32_t address) {
  return static_cast<std::uint8_t>(CheckedAt(image.Flash, address) & 0xFF);
}

// The percentage of E that the address has reached, rounded to the nearest whole number, with
// the bytes done of the area and the work done of the transfer.
void ShowProgress(Reporter& reporter, Phase phase, std::uint32_t address, std::uint32_t end,
                  bool differenceSeen, const TransferWork& work) {
  const double percent = static_cast<double>(address) / static_cast<double>(end) * 100.0;
  reporter.Progress({phase, address - kApplicationAreaStart, end + 1 - kApplicationAreaStart,
                     static_cast<int>(std::lround(percent)), differenceSeen, work});
}

// The first report of a phase: it starts.
void StartPhase(Reporter& reporter, Phase phase, std::uint32_t end, const TransferWork& work) {
  reporter.Progress({phase, 0, end + 1 - kApplicationAreaStart, 0, false, work});
}

// The transfer's display goes: it went through, or what was wrong (the verification's
// differences, a stop).
void EndTransfer(Reporter& reporter, bool stopped, const VerifyReport* verify) {
  TransferFailure failure;
  failure.stopped = stopped;
  if (verify != nullptr)
    failure.differences = verify->errorCount;
  if (failure.stopped || failure.DeviceFault())
    reporter.Failed(failure);
  else
    reporter.Finished();
}

// True when the image holds a byte other than 0xFF in the 64-byte block from the address.
bool BlockHoldsData(const TPIC& image, std::uint32_t block) {
  for (std::uint32_t i = 0; i < kEraseBlockSize; ++i) {
    if (ImageByte(image, block + i) != 0xFF)
      return true;
  }
  return false;
}

// What the upload does with the block at the address: the one decision behind its exchanges
// and the plan of its work.
BlockWork WorkOnBlock(const TPIC& image, std::uint32_t block, const FlashOptions& options) {
  if (options.onlyUsedBlocks && !FlashBlockUsed(image, block))
    return BlockWork::Skipped;  // keeps what it holds
  if (!options.writeBlankBlocks && !BlockHoldsData(image, block))
    return BlockWork::Erased;
  return BlockWork::ErasedAndWritten;
}

std::uint64_t EraseAndWriteWork(const TPIC& image, std::uint32_t end, const FlashOptions& options) {
  std::uint64_t work = 0;
  for (std::uint32_t block = kApplicationAreaStart; block < end; block += kEraseBlockSize)
    work += BlockFrames(WorkOnBlock(image, block, options));
  return work;
}

// The runs of consecutive used blocks of the image in [kApplicationAreaStart, end].
std::vector<FlashSpan> UsedRuns(const TPIC& image, std::uint32_t end) {
  std::vector<FlashSpan> runs;
  for (std::uint32_t block = kApplicationAreaStart; block < end; block += kEraseBlockSize) {
    if (!FlashBlockUsed(image, block))
      continue;
    const std::uint32_t last = std::min(block + kEraseBlockSize - 1, end);
    if (!runs.empty() && runs.back().last + 1 == block)
      runs.back().last = last;
    else
      runs.push_back(FlashSpan{block, last});
  }
  return runs;
}

bool InLongReads(const VerifyOptions& options) {
  return options.reads != ReadLength::Short || options.onlyUsedBlocks;
}

// The reads that the read-back will make, from the work done before it on.
ReadWork PlanVerifyWork(const Session& session, std::uint32_t end, const VerifyOptions& options,
                        std::uint64_t start) {
  if (!InLongReads(options))
    return ReadWork({{kApplicationAreaStart, end}}, kShortestRead, start);
  std::vector<FlashSpan> ranges{{kApplicationAreaStart, end}};
  if (options.onlyUsedBlocks)
    ranges = UsedRuns(session.PicImage, end);
  return ReadWork::OfSession(std::move(ranges), options.reads, session.readLength, start);
}

// Erases and writes block by block; false when stopped on request before the end. A stop
// waits for the block under way: its erase and its writes go out together.
bool EraseAndWrite(Session& session, std::uint32_t end, const FlashOptions& options,
                   TransferWork work, std::size_t& blocksWritten) {
  std::uint32_t address = kApplicationAreaStart;
  while (address < end) {
    if (session.StopRequested())
      return false;
    const BlockWork block = WorkOnBlock(session.PicImage, address, options);
    if (block == BlockWork::Skipped) {
      address += kEraseBlockSize;
      continue;
    }
    ShowProgress(session.reporter, Phase::Write, address, end, false, work);
    work.done += BlockFrames(block);
    SendEraseFlash(session.link, address);
    if (block == BlockWork::Erased) {
      address += kEraseBlockSize;
      continue;
    }
    ++blocksWritten;
    for (std::uint32_t write = 0; write < kWritesPerBlock; ++write) {
      std::array<std::uint8_t, kFlashChunkSize> data{};
      for (std::uint32_t i = 0; i < kFlashChunkSize; ++i) {
        data[i] = ImageByte(session.PicImage, address + i);
      }
      SendWriteFlash(session.link, address, data);
      address += kFlashChunkSize;
    }
  }
  return true;
}

// The number of bytes of one 16-byte read that are not verified, each noted in the report.
// Only a reply that arrived whole and declares exactly the 16 bytes asked for can verify
// anything: after a failed or short exchange the buffer still holds an earlier reply, and a
// reply with another count would compare too few bytes (or reach past the end of the buffer).
std::int32_t UnverifiedBytes(std::int32_t exchangeCode, const PacketBuffer& reply,
                             const TPIC& image, std::uint32_t address, VerifyReport& report) {
  const bool whole =
      exchangeCode == kExchangeComplete && reply[reply::kReadCount] == kFlashChunkSize;
  std::int32_t differences = 0;
  for (std::uint32_t j = 0; j < kFlashChunkSize; ++j) {
    if (!whole || reply[reply::kData + j] != ImageByte(image, address + j)) {
      ++differences;
      if (report.firstDifferences.size() < VerifyReport::kAddressesKept)
        report.firstDifferences.push_back(address + j);
    }
  }
  return differences;
}

// The length of the reads that a read-back makes now: the session's, once decided.
std::uint8_t ReadLengthNow(const Session& session, ReadLength wanted) {
  if (wanted == ReadLength::Short)
    return kShortestRead;
  return session.readLength.value_or(kLongestRead);
}

// The terminal's read-back: reads as long as the device answers them and 16-byte reads confirm
// them, and only the used blocks when asked.
VerifyReport VerifyInLongReads(Session& session, std::uint32_t end, const VerifyOptions& options,
                               ReadWork& work, std::uint64_t workBefore) {
  Reporter& reporter = session.reporter;
  VerifyReport report;
  StartPhase(reporter, Phase::Verify, end, {workBefore, work.total(), work.total()});
  const ReadStep step = [&](std::uint32_t address) {
    if (session.StopRequested())
      return false;
    ShowProgress(reporter, Phase::Verify, address, end, report.errorCount != 0,
                 work.Step(address, ReadLengthNow(session, options.reads)));
    return true;
  };
  std::vector<FlashSpan> ranges{{kApplicationAreaStart, end}};
  if (options.onlyUsedBlocks)
    ranges = UsedRuns(session.PicImage, end);
  if (!CompareFlashRanges(session.link, session.PicImage, ranges, options.reads, session.readLength,
                          report, step))
    report.interrupted = true;
  return report;
}

// Reads the area back and compares it with the image; work: the read-back's planned work,
// workBefore the work of the transfer done when it starts.
VerifyReport Verify(Session& session, std::uint32_t end, const VerifyOptions& options,
                    ReadWork& work, std::uint64_t workBefore) {
  if (InLongReads(options))
    return VerifyInLongReads(session, end, options, work, workBefore);
  Reporter& reporter = session.reporter;
  VerifyReport report;
  StartPhase(reporter, Phase::Verify, end, {workBefore, work.total(), work.total()});
  for (std::uint32_t address = kApplicationAreaStart; address < end; address += kFlashChunkSize) {
    if (session.StopRequested()) {
      report.interrupted = true;
      break;
    }
    // A difference, once seen, is seen for the rest of the verification.
    ShowProgress(reporter, Phase::Verify, address, end, report.errorCount != 0,
                 work.Step(address, kShortestRead));
    const std::int32_t code = SendReadFlash(session.link, address);
    const std::int32_t differences =
        UnverifiedBytes(code, session.link.receiveBuffer(), session.PicImage, address, report);
    if (differences != 0) {
      report.errorCount = CheckedAdd(report.errorCount, differences);
    }
  }
  return report;
}

// For the erase, write and read-back loops of one upload: a device that stops answering
// (firmware that hangs, a loose cable, application firmware that takes no flash command)
// costs one notice box and one time-out, not one of each for the thousands of exchanges left.
// The upload still runs through its steps, and every exchange after the failure counts as
// failed, so it ends with "Flash-Error" and sends no signature.
class StopTalkingAfterAFailure {
 public:
  explicit StopTalkingAfterAFailure(PipeTransport& link) : link_(link) {
    link_.StopAfterFirstFailure(true);
  }
  ~StopTalkingAfterAFailure() { link_.StopAfterFirstFailure(false); }
  StopTalkingAfterAFailure(const StopTalkingAfterAFailure&) = delete;
  StopTalkingAfterAFailure& operator=(const StopTalkingAfterAFailure&) = delete;

 private:
  PipeTransport& link_;
};

}  // namespace

std::uint32_t ApplicationAreaEnd(int selectedTarget) {
  return TargetFlashEnd(selectedTarget);
}

std::string TargetName(int target) {
  return TargetInfoOf(target).text;
}

FitCheck CheckImageFits(const TPIC& image, int target, const std::string& outcome) {
  const std::uint32_t end = ApplicationAreaEnd(target);
  const ImageFit fit = MeasureImageFit(image, kApplicationAreaStart, end);
  FitCheck check;
  check.bytesBelowArea = fit.bytesBelowArea;
  if (fit.dataBeyondEnd) {
    check.refusal = FitRefusal::DataBeyondEnd;
    check.message = "The HEX file holds data up to " + HexAddress(*fit.highestData) +
                    ", beyond the end of the " + TargetName(target) + " flash (" + HexAddress(end) +
                    "); nothing was " + outcome + ".";
  } else if (!fit.applicationData) {
    check.refusal = FitRefusal::NoApplicationData;
    check.message = "The HEX file holds no data for the application area (" +
                    HexAddress(kApplicationAreaStart) + " to " + HexAddress(end) +
                    "); nothing was " + outcome + ". Firmware for this bootloader starts at " +
                    HexAddress(kApplicationAreaStart) + ".";
  }
  return check;
}

namespace {

LoadResult LoadNamedHex(Session& session, const std::string& path,
                        const std::span<const std::uint8_t>* bytes) {
  HexFileState& hexFile = session.hexFile;
  hexFile.HexFileName = path;
  hexFile.fitLimit = std::nullopt;
  LoadResult result;
  result.fileName = FileNamePart(path);
  session.reporter.AppendLogLine("");
  session.reporter.AppendLogLine("HEX-file-name : " + result.fileName);
  if (bytes != nullptr)
    LoadHexText(*bytes, hexFile, session.PicImage, session.reporter);
  else
    LoadFile(hexFile, session.PicImage, session.reporter);
  result.loaded = hexFile.FileLoaded;
  result.eepromOrConfigData = hexFile.HighestEepromAddress >= 0 || hexFile.ConfigDataFound;
  if (!hexFile.FileLoaded && hexFile.fault)
    result.refusal = DescribeHexFault(path, *hexFile.fault);
  return result;
}

LoadResult LoadNamedBinary(Session& session, const std::string& path, std::uint32_t address,
                           const std::vector<std::uint8_t>* bytes) {
  HexFileState& hexFile = session.hexFile;
  hexFile.HexFileName = path;
  LoadResult result;
  result.fileName = FileNamePart(path);
  BinaryLoad load;
  if (bytes != nullptr) {
    load = LoadBinaryBytes(*bytes, address, session.PicImage);
    if (load.error)
      *load.error = path + ": " + *load.error;
  } else {
    load = LoadBinaryFile(path, address, session.PicImage);
  }
  if (load.error) {
    hexFile.FileLoaded = false;
    result.refusal = load.error;
    return result;
  }
  hexFile.FileLoaded = true;
  hexFile.fault.reset();
  hexFile.HighestFlashAddress =
      load.size > 0 ? static_cast<std::int32_t>(address + load.size - 1) : 0;
  hexFile.HighestEepromAddress = -1;
  hexFile.ConfigDataFound = false;
  result.loaded = true;
  result.byteCount = load.size;
  return result;
}

}  // namespace

LoadResult LoadNamedHexFile(Session& session, const std::string& path) {
  return LoadNamedHex(session, path, nullptr);
}

LoadResult LoadNamedHexBytes(Session& session, const std::string& path,
                             std::span<const std::uint8_t> bytes) {
  return LoadNamedHex(session, path, &bytes);
}

std::optional<std::string> LocatedLoadFailure(const std::string& path,
                                              const std::exception& failure) {
  if (const HexFault* fault = FaultOf(failure))
    return DescribeHexFault(path, *fault);
  return std::nullopt;
}

LoadResult LoadNamedBinaryFile(Session& session, const std::string& path, std::uint32_t address) {
  return LoadNamedBinary(session, path, address, nullptr);
}

LoadResult LoadNamedBinaryBytes(Session& session, const std::string& path,
                                const std::vector<std::uint8_t>& bytes, std::uint32_t address) {
  return LoadNamedBinary(session, path, address, &bytes);
}

FitCheck CheckLoadedImageFits(Session& session, int target, const std::string& outcome) {
  const FitCheck fit = CheckImageFits(session.PicImage, target, outcome);
  if (fit.refusal == FitRefusal::DataBeyondEnd)
    LogError(session.reporter, kCodeDoesNotFitLine);
  return fit;
}

UploadResult UploadFirmware(Session& session, int target) {
  Reporter& reporter = session.reporter;
  HexFileState& hexFile = session.hexFile;
  UploadResult result;
  result.flash.phase = UploadPhase::FileNotLoaded;

  reporter.AppendLogLine("");
  // A cancelled dialog keeps the file of an earlier run, which is then read again from disk.
  const std::optional<std::string> chosen =
      reporter.ChooseFile(OpenDialogSettings{"*.hex", "load HEX-File", "*.hex"});
  if (chosen) {
    hexFile.HexFileName = *chosen;
  }
  hexFile.fitLimit = ApplicationAreaEnd(target);
  result.fileName = FileNamePart(hexFile.HexFileName);
  reporter.SetStatusText(kFileNamePanel, result.fileName);
  reporter.AppendLogLine("HEX-file-name : " + result.fileName);

  LoadFile(hexFile, session.PicImage, reporter);
  if (!hexFile.FileLoaded) {
    return result;
  }
  result.flash = FlashLoadedImage(session, target);
  if (result.flash.fit.refusal != FitRefusal::None)
    reporter.ShowNotice(result.flash.fit.message);
  return result;
}

FlashResult FlashLoadedImage(Session& session, int target, const FlashOptions& options) {
  Reporter& reporter = session.reporter;
  FlashResult result;
  result.phase = UploadPhase::Refused;
  result.fit = CheckImageFits(session.PicImage, target);
  if (result.fit.refusal != FitRefusal::None)
    return result;
  result.phase = UploadPhase::Written;
  session.StartWatching();
  reporter.AppendLogLine("");
  reporter.AppendLogLine("hex-File selected");
  reporter.AppendLogLine("start to flash the control PIC");

  const std::uint32_t end = ApplicationAreaEnd(target);
  result.usedBlocks = UsedBlockCount(session.PicImage, kApplicationAreaStart, end);
  const VerifyOptions verifyOptions{options.reads, options.onlyUsedBlocks};
  const std::uint64_t writeWork = EraseAndWriteWork(session.PicImage, end, options);
  ReadWork verifyWork = PlanVerifyWork(session, end, verifyOptions, writeWork);
  StartPhase(reporter, Phase::Write, end, {0, writeWork, verifyWork.total()});
  const StopTalkingAfterAFailure stopAfterFailure(session.link);
  if (!EraseAndWrite(session, end, options, {0, writeWork, verifyWork.total()},
                     result.blocksWritten)) {
    // Stopped between two blocks: what was written is not verified and is not signed.
    EndTransfer(reporter, true, nullptr);
    result.interrupted = true;
    result.failure = session.firstFailure();
    return result;
  }

  reporter.AppendLogLine("");
  reporter.AppendLogLine("check for correctnes");
  result.phase = UploadPhase::Verified;
  result.verify = Verify(session, end, verifyOptions, verifyWork, writeWork);
  EndTransfer(reporter, result.verify.interrupted, &result.verify);
  result.verify.failure = session.firstFailure();
  if (result.verify.interrupted) {
    result.interrupted = true;
    result.failure = session.firstFailure();
    return result;
  }

  reporter.AppendLogLine("");
  // "OK" only when the device confirmed the signature: without its reply, the chip may have
  // stayed unsigned and would stay in its bootloader.
  if (result.verify.errorCount == 0 && SendSignFirmware(session.link) != kExchangeComplete) {
    result.signatureUnconfirmed = true;
    reporter.AppendLogLine("Flash-Error");
  } else if (result.verify.errorCount == 0) {
    result.signedFirmware = true;
    result.phase = UploadPhase::Signed;
    reporter.AppendLogLine("OK");
    reporter.AppendLogLine("now remove the jumper (if there is one)");
    reporter.AppendLogLine("then press the \"RESET\" button");
  } else {
    reporter.AppendLogLine("Flash-Error");
  }
  result.failure = session.firstFailure();
  return result;
}

VerifyReport VerifyLoadedImage(Session& session, std::uint32_t end, const VerifyOptions& options) {
  session.StartWatching();
  const StopTalkingAfterAFailure stopAfterFailure(session.link);
  ReadWork work = PlanVerifyWork(session, end, options, 0);
  VerifyReport report = Verify(session, end, options, work, 0);
  EndTransfer(session.reporter, report.interrupted, &report);
  report.failure = session.firstFailure();
  return report;
}

}  // namespace vantro
