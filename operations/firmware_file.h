// The firmware a run flashes, read from its file once: the bytes that every board gets, their
// SHA-256 for the board log (taken when first asked for: a run without a log never hashes the
// file), and what the file looked like on disk then, so that a station can
// tell when the file changes under it (it keeps flashing the bytes it read; a log that names
// the file with the digest of other bytes would lie).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/platform.h"

namespace vantro {

class FirmwareFile {
 public:
  // Larger than any HEX file of a chip with 32 KiB of flash, many times over.
  static constexpr std::size_t kMostBytes = 16 * 1024 * 1024;

  // Reads the file whole; the reason when it cannot be read (or is larger than kMostBytes).
  static std::variant<FirmwareFile, std::string> Read(const std::string& path);
  // Reads an open stream to its end (standard input), named name in messages; such a file is
  // read once and never seen to change.
  static std::variant<FirmwareFile, std::string> ReadStream(int fd, const std::string& name);

  FirmwareFile(FirmwareFile&& other) noexcept;

  const std::string& path() const { return path_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  // Lower-case hexadecimal, computed at the first call. Safe from several threads.
  const std::string& sha256() const;

  // Looks at the file on disk: true the first time it no longer holds the bytes read, false
  // before and ever after. The size and modification time are compared with those at the read;
  // only where they differ are the bytes read again and compared. A file that is
  // gone or can no longer be read has changed. Safe from several threads.
  bool ChangeFirstSeen();

 private:
  using Look = platform::FileLook;
  FirmwareFile(std::string path, std::vector<std::uint8_t> bytes, Look look);

  std::string path_;
  std::vector<std::uint8_t> bytes_;
  mutable std::string sha256_;  // empty until asked for
  mutable std::mutex mutex_;
  Look look_;  // the file's look with the bytes read (or, after a touch, the same bytes)
  bool changed_ = false;
  bool stream_ = false;  // read from a stream: nothing on disk to look at
};

}  // namespace vantro
