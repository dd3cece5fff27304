// The station's record of every board worked on: one JSON object per line, appended to a log
// file and made durable before the next board's record, so that a crash loses at most the
// board in progress. Each record is the board's --json object (which carries the chip and the
// serial number) with what a record needs on top: when its work ended, which file it got (with
// the SHA-256 of the bytes flashed), how many attempts it took, the program's version, and
// whether its serial number was skipped; no key twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/durable_file.h"
#include "image/memory_image.h"

namespace vantro {

// Who and what worked on a board, beside the board itself: the machine, the job (its name and
// the job file's SHA-256), the station, the lot, the operator and the board's label (scanned or
// given); none where none was given.
struct RecordContext {
  std::string host;
  std::optional<std::string> jobName;
  std::optional<std::string> jobSha256;
  std::optional<std::string> station;
  std::optional<std::string> lot;
  std::optional<std::string> operatorName;
  std::optional<std::string> label;
};

// This machine's name, for the record's "host".
std::string HostName();

struct BoardRecord {
  std::string boardObject;  // the board's --json object, one line: "{...}"
  std::chrono::system_clock::time_point ended;
  std::string file;        // the HEX file sent or compared, or the one made by a read
  std::string fileSha256;  // of that file's bytes; empty when there is none
  int attempts = 1;
  std::string version;         // of the program
  bool serialSkipped = false;  // the board failed with a number: it is never used again
  // What was verified on the board, from the image that matched: the SHA-256 of the whole
  // application area, or under only-used of the used blocks' bytes in address order; none
  // when nothing was verified.
  std::optional<std::string> areaSha256;
  bool usedBlocksOnly = false;  // areaSha256 is of the used blocks
  RecordContext context;
};

// "2026-12-20T17:40:12.345Z": a time in ISO 8601, UTC, to the millisecond.
std::string Iso8601Utc(std::chrono::system_clock::time_point time);

// The record's line (without its line end): the board's object with "time", "file",
// "file_sha256", "area_sha256" (or "used_blocks_sha256"), "attempts", "version", "host", "job",
// "job_sha256", "station", "lot", "operator", "label" (null where none) and "serial_skipped"
// (only for a failed board that had a number) added at its end.
std::string BoardLogLine(const BoardRecord& record);

// The SHA-256 of a file's bytes in hexadecimal, or nothing when it cannot be read.
std::optional<std::string> FileSha256(const std::string& path);

// The SHA-256 of the application area's bytes (0x0800 to areaEnd) as the image holds them.
std::string ApplicationAreaSha256(const TPIC& image, std::uint32_t areaEnd);
// The SHA-256 of the bytes of the used 64-byte blocks of the area (those the file sets a byte
// in), in address order.
std::string UsedBlocksSha256(const TPIC& image, std::uint32_t areaEnd);

class BoardLog {
 public:
  // Opens the log for appending, made when missing; the error text when it cannot be.
  static std::variant<std::unique_ptr<BoardLog>, std::string> Open(const std::string& path);
  ~BoardLog();
  BoardLog(const BoardLog&) = delete;
  BoardLog& operator=(const BoardLog&) = delete;

  // Appends the record's line whole and syncs it (a regular file), under a lock across threads
  // and processes; the error text when that fails (with the record, which is then lost: no
  // part of its line stays in the file).
  std::optional<std::string> Append(const BoardRecord& record);

  const std::string& path() const { return path_; }

 private:
  BoardLog(std::string path, std::unique_ptr<durable::LineFile> file)
      : path_(std::move(path)), file_(std::move(file)) {}

  std::string path_;
  std::unique_ptr<durable::LineFile> file_;
};

}  // namespace vantro
