/*
 * Reads firmware whole into memory, from a path or an open stream, and later tells whether the
 * file on disk still holds those bytes. Read and ChangeFirstSeen share ReadWhole, which opens and
 * checks the file and leaves the reading to ReadOpen; ReadStream calls ReadOpen directly. Failures
 * travel back as a text in the variant. One mutex guards the cached digest, the stored look and
 * the changed flag.
 */
#include "operations/firmware_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/sha256.h"

namespace vantro {
namespace {

struct Contents {
  std::vector<std::uint8_t> bytes;
  platform::FileLook look;
};

// The bytes of an open descriptor to its end; the descriptor is closed when owned.
std::variant<Contents, std::string> ReadOpen(int fd, const std::string& path, bool owned,
                                             Contents contents) {
  // A borrowed descriptor, as ReadStream passes it, stays open for its caller on every way out.
  const auto close = [&] {
    if (owned)
      ::close(fd);
  };
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const std::ptrdiff_t n = platform::ReadSome(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      // Saved first, because closing the descriptor may overwrite errno.
      const int error = errno;
      close();
      return "cannot read " + path + ": " + std::strerror(error);
    }
    if (n == 0)
      break;
    // Checked before appending, so the vector never holds more than the limit: 16777216 bytes
    // pass, one more is refused.
    if (contents.bytes.size() + static_cast<std::size_t>(n) > FirmwareFile::kMostBytes) {
      close();
      return path + " is larger than " + std::to_string(FirmwareFile::kMostBytes) +
             " bytes: no firmware file";
    }
    contents.bytes.insert(contents.bytes.end(), buffer, buffer + n);
  }
  close();
  return contents;
}

// The file's bytes with the look of the file they came from (fstat of the same descriptor).
std::variant<Contents, std::string> ReadWhole(const std::string& path) {
  const int fd =
      platform::OpenFile(path, O_RDONLY | platform::kOpenNotInherited | platform::kOpenNoTerminal);
  if (fd < 0)
    return "cannot read " + path + ": " + std::strerror(errno);
  Contents contents;
  // The look is taken before the bytes, so a write during the read can still show as a different
  // look later.
  if (!platform::LookAt(fd, contents.look) || !contents.look.regular) {
    ::close(fd);
    return path + " is not a regular file";
  }
  return ReadOpen(fd, path, true, std::move(contents));
}

std::string DigestOf(const std::vector<std::uint8_t>& bytes) {
  Sha256 hash;
  hash.Update(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  return DigestHex(hash.Finish());
}

}  // namespace

FirmwareFile::FirmwareFile(std::string path, std::vector<std::uint8_t> bytes, Look look)
    : path_(std::move(path)), bytes_(std::move(bytes)), look_(look) {}

// Written by hand because a mutex cannot be moved: the new object gets its own. The other's mutex
// is not locked, so move only before threads share the object.
FirmwareFile::FirmwareFile(FirmwareFile&& other) noexcept
    : path_(std::move(other.path_)),
      bytes_(std::move(other.bytes_)),
      sha256_(std::move(other.sha256_)),
      look_(other.look_),
      changed_(other.changed_),
      stream_(other.stream_) {}

const std::string& FirmwareFile::sha256() const {
  const std::lock_guard lock(mutex_);
  // Hashing happens under the lock, so simultaneous first callers compute it once. The string is
  // not written again, which keeps the returned reference valid.
  if (sha256_.empty())
    sha256_ = DigestOf(bytes_);
  return sha256_;
}

std::variant<FirmwareFile, std::string> FirmwareFile::Read(const std::string& path) {
  auto read = ReadWhole(path);
  if (auto* error = std::get_if<std::string>(&read))
    return *error;
  Contents& contents = std::get<Contents>(read);
  return FirmwareFile(path, std::move(contents.bytes), contents.look);
}

std::variant<FirmwareFile, std::string> FirmwareFile::ReadStream(int fd, const std::string& name) {
  auto read = ReadOpen(fd, name, false, Contents{});
  if (auto* error = std::get_if<std::string>(&read))
    return *error;
  FirmwareFile file(name, std::move(std::get<Contents>(read).bytes), Look{});
  // Without this mark ChangeFirstSeen would take the stream's name for a path on disk.
  file.stream_ = true;
  return file;
}

bool FirmwareFile::ChangeFirstSeen() {
  const std::lock_guard lock(mutex_);
  if (changed_ || stream_)
    return false;
  if (platform::FileLook now; platform::LookAt(path_, now) && now == look_)
    return false;
  // A failed look also ends up here; if the read fails too, that counts as a change. The lock is
  // held throughout, so sha256() waits meanwhile.
  auto read = ReadWhole(path_);
  if (const auto* contents = std::get_if<Contents>(&read)) {
    if (contents->bytes == bytes_) {
      // Touched, or written again with the same bytes: no change, and no read next time.
      look_ = contents->look;
      return false;
    }
  }
  changed_ = true;
  return true;
}

}  // namespace vantro
