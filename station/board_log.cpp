/*
 * Turns the record of a board's work into one line of JSON, appends it to a log file, and computes
 * the digests that such a record carries. BoardLogLine extends the board's existing object, and
 * BoardLog::Append hands the line to the durable file that BoardLog::Open opened. The digest
 * functions share no state with the log; digests reach a line through the fields of BoardRecord.
 */
#include "station/board_log.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <vector>

#include "core/chip.h"
#include "core/json_text.h"
#include "core/platform.h"
#include "core/sha256.h"

namespace vantro {

std::string Iso8601Utc(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  // Rounding down keeps the milliseconds within 0 to 999 even before 1970: -1 ms becomes second -1
  // and 999 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds);
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  const std::tm utc = platform::UtcTime(whole);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis.count()));
  return text;
}

std::string BoardLogLine(const BoardRecord& record) {
  // The board's object, with the record's own members after its own.
  JsonObjectWriter line = JsonObjectWriter::Continuing(record.boardObject);
  auto text = [&line](std::string_view key, const std::optional<std::string>& value) {
    if (value)
      line.String(key, *value);
    else
      line.Null(key);
  };
  // These keys must differ from the ones BoardObject writes, as nothing in this function looks for
  // a repeated name.
  line.String("time", Iso8601Utc(record.ended)).String("file", record.file);
  if (record.fileSha256.empty())
    line.Null("file_sha256");
  else
    line.String("file_sha256", record.fileSha256);
  // Just one of the two keys appears, so the key itself tells which bytes the digest covers.
  text(record.usedBlocksOnly ? "used_blocks_sha256" : "area_sha256", record.areaSha256);
  line.Integer("attempts", record.attempts).String("version", record.version);
  const RecordContext& context = record.context;
  line.String("host", context.host);
  text("job", context.jobName);
  text("job_sha256", context.jobSha256);
  text("station", context.station);
  text("lot", context.lot);
  text("operator", context.operatorName);
  text("label", context.label);
  if (record.serialSkipped)
    line.Boolean("serial_skipped", true);
  return line.Text();
}

std::string HostName() {
  return platform::HostName();
}

std::string ApplicationAreaSha256(const TPIC& image, std::uint32_t areaEnd) {
  Sha256 hash;
  std::vector<std::uint8_t> bytes;
  // areaEnd is itself included, so Flash must reach at least that far.
  for (std::uint32_t address = kApplicationAreaStart; address <= areaEnd; ++address)
    bytes.push_back(static_cast<std::uint8_t>(image.Flash[address] & 0xFF));
  hash.Update(bytes);
  return DigestHex(hash.Finish());
}

std::string UsedBlocksSha256(const TPIC& image, std::uint32_t areaEnd) {
  Sha256 hash;
  std::vector<std::uint8_t> bytes;
  // A block counts only if its last byte is within areaEnd: with 64-byte blocks and an end of
  // 0x087F, 0x0840 is looked at and 0x0880 is not. Block addresses are not hashed, so equal bytes
  // in other blocks give the same digest.
  for (std::uint32_t block = kApplicationAreaStart; block + kEraseBlockSize - 1 <= areaEnd;
       block += kEraseBlockSize) {
    if (!FlashBlockUsed(image, block))
      continue;
    for (std::uint32_t offset = 0; offset < kEraseBlockSize; ++offset)
      bytes.push_back(static_cast<std::uint8_t>(image.Flash[block + offset] & 0xFF));
  }
  hash.Update(bytes);
  return DigestHex(hash.Finish());
}

std::optional<std::string> FileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  Sha256 hash;
  std::vector<char> buffer(1 << 16);
  // The last read comes up short and ends the loop, but its bytes are hashed first: 70000 bytes go
  // in as 65536 and 4464.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    hash.Update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  // Reaching the end sets the fail state too, so only bad() tells a broken read, whose partial
  // digest must not be returned.
  if (in.bad())
    return std::nullopt;
  return DigestHex(hash.Finish());
}

std::variant<std::unique_ptr<BoardLog>, std::string> BoardLog::Open(const std::string& path) {
  std::string error;
  auto file = durable::LineFile::Open(path, durable::LineFile::Start::Keep, true, error);
  if (!file)
    return "cannot open the log " + path + ": " + error;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<BoardLog>(new BoardLog(path, std::move(file)));
}

BoardLog::~BoardLog() = default;

std::optional<std::string> BoardLog::Append(const BoardRecord& record) {
  // Whole and synced, or not at all; a line that an earlier run broke off is ended first.
  const std::string line = BoardLogLine(record);
  // The record is lost: it goes with the message, so that the board's result is still told.
  if (auto error = file_->Append(line))
    return "cannot write the log " + path_ + ": " + *error + "; the board's record: " + line;
  return std::nullopt;
}

}  // namespace vantro
