/*
 * Builds one line of JSON for a finished board and appends it to a log file. BoardLogLine extends
 * the JSON object that the record already carries, and Append writes the result and syncs it
 * before it reports success. Failures to open, write or sync come back as text, not as exceptions.
 */
#include "operations/board_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "core/json_text.h"
#include "core/platform.h"
#include "core/sha256.h"

namespace vantro {

std::string Iso8601Utc(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  // Floor, not truncation, keeps the remainder within 0 to 999 ms before 1970 too: -0.5 s gives
  // second -1 and 500 ms.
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
  std::string line = record.boardObject;
  // The object's closing brace goes after the added fields.
  while (!line.empty() && line.back() != '}')
    line.pop_back();
  if (!line.empty())
    line.pop_back();
  // Decides whether a comma is due: {"a":1} is now {"a":1 and needs one, while {} is down to its
  // opening brace and does not. Text without a closing brace has been emptied and starts over with
  // a new brace.
  const bool empty = line.size() <= 1;
  if (line.empty())
    line = "{";
  line += std::string(empty ? "" : ",") + "\"time\":" + JsonString(Iso8601Utc(record.ended));
  line += ",\"file\":" + JsonString(record.file);
  line += ",\"file_sha256\":" +
          (record.fileSha256.empty() ? std::string("null") : JsonString(record.fileSha256));
  if (record.serial) {
    line += ",\"serial\":" + std::to_string(*record.serial);
    if (record.serialSkipped)
      line += ",\"serial_skipped\":true";
  }
  line += ",\"attempts\":" + std::to_string(record.attempts);
  return line + "}";
}

std::optional<std::string> FileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  Sha256 hash;
  std::vector<char> buffer(1 << 16);
  // The last read usually comes up short and fails the stream, yet its bytes still count: 100000
  // bytes arrive as 65536 and then 34464.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    hash.Update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  // Reaching the end also sets the fail bit, so only bad() tells a read error from a normal
  // finish.
  if (in.bad())
    return std::nullopt;
  return DigestHex(hash.Finish());
}

std::variant<std::unique_ptr<BoardLog>, std::string> BoardLog::Open(const std::string& path) {
  const int fd =
      platform::OpenFile(path, O_WRONLY | O_APPEND | O_CREAT | platform::kOpenNotInherited, 0644);
  if (fd < 0)
    return "cannot open the log " + path + ": " + std::strerror(errno);
  return std::unique_ptr<BoardLog>(new BoardLog(path, fd));
}

BoardLog::~BoardLog() {
  close(fd_);
}

std::optional<std::string> BoardLog::Append(const BoardRecord& record) {
  const std::string line = BoardLogLine(record) + "\n";
  // Held across the write loop and the sync, so lines from several threads cannot mix when a write
  // is split.
  const std::lock_guard lock(mutex_);
  // O_APPEND puts every record at the end, also beside another program that appends.
  std::size_t done = 0;
  while (done < line.size()) {
    // A write may take only part of the line: after 200 of 300 bytes the next call starts at byte
    // 200.
    const std::ptrdiff_t written = platform::WriteSome(fd_, line.data() + done, line.size() - done);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return "cannot write the log " + path_ + ": " + std::strerror(errno);
    }
    done += static_cast<std::size_t>(written);
  }
  // On this error the line has already been written, so appending the same record again would
  // duplicate it.
  if (platform::SyncFile(fd_) != 0)
    return "cannot sync the log " + path_ + ": " + std::strerror(errno);
  return std::nullopt;
}

}  // namespace vantro
