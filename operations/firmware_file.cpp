#include "operations/firmware_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/sha256.h"

namespace vantro {
namespace {

struct Contents {
  std::vector<std::uint8_t> bytes;
  struct stat status {};
};

// The file's bytes with the look of the file they came from (fstat of the same descriptor).
std::variant<Contents, std::string> ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return "cannot read " + path + ": " + std::strerror(errno);
  Contents contents;
  if (::fstat(fd, &contents.status) != 0 || !S_ISREG(contents.status.st_mode)) {
    ::close(fd);
    return path + " is not a regular file";
  }
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return "cannot read " + path + ": " + std::strerror(error);
    }
    if (n == 0)
      break;
    if (contents.bytes.size() + static_cast<std::size_t>(n) > FirmwareFile::kMostBytes) {
      ::close(fd);
      return path + " is larger than " + std::to_string(FirmwareFile::kMostBytes) +
             " bytes: no firmware file";
    }
    contents.bytes.insert(contents.bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return contents;
}

std::string DigestOf(const std::vector<std::uint8_t>& bytes) {
  Sha256 hash;
  hash.Update(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  return DigestHex(hash.Finish());
}

}  // namespace

FirmwareFile::FirmwareFile(std::string path, std::vector<std::uint8_t> bytes, Look look)
    : path_(std::move(path)), bytes_(std::move(bytes)), look_(look) {}

FirmwareFile::FirmwareFile(FirmwareFile&& other) noexcept
    : path_(std::move(other.path_)),
      bytes_(std::move(other.bytes_)),
      sha256_(std::move(other.sha256_)),
      look_(other.look_),
      changed_(other.changed_) {}

const std::string& FirmwareFile::sha256() const {
  const std::lock_guard lock(mutex_);
  if (sha256_.empty())
    sha256_ = DigestOf(bytes_);
  return sha256_;
}

std::variant<FirmwareFile, std::string> FirmwareFile::Read(const std::string& path) {
  auto read = ReadWhole(path);
  if (auto* error = std::get_if<std::string>(&read))
    return *error;
  Contents& contents = std::get<Contents>(read);
  const Look look{contents.status.st_size, contents.status.st_mtim};
  return FirmwareFile(path, std::move(contents.bytes), look);
}

bool FirmwareFile::ChangeFirstSeen() {
  const std::lock_guard lock(mutex_);
  if (changed_)
    return false;
  struct stat status {};
  if (::stat(path_.c_str(), &status) == 0 && status.st_size == look_.size &&
      status.st_mtim.tv_sec == look_.modified.tv_sec &&
      status.st_mtim.tv_nsec == look_.modified.tv_nsec)
    return false;
  auto read = ReadWhole(path_);
  if (const auto* contents = std::get_if<Contents>(&read)) {
    if (contents->bytes == bytes_) {
      // Touched, or written again with the same bytes: no change, and no read next time.
      look_ = Look{contents->status.st_size, contents->status.st_mtim};
      return false;
    }
  }
  changed_ = true;
  return true;
}

}  // namespace vantro
