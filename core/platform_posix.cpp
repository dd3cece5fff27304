// The POSIX side of the platform layer (Linux).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/platform.h"

namespace vantro::platform {

// The names are bytes, taken as they are (a name need not even be valid UTF-8).
std::filesystem::path PathOf(const std::string& name) {
  return std::filesystem::path(name);
}
std::string NameOf(const std::filesystem::path& path) {
  return path.string();
}

const int kOpenNotInherited = O_CLOEXEC;
const int kOpenNoTerminal = O_NOCTTY;
const int kOpenNonBlocking = O_NONBLOCK;

int OpenFile(const std::string& path, int flags, int mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void SetBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0)
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

std::ptrdiff_t ReadSome(int fd, void* data, std::size_t size) {
  return ::read(fd, data, size);
}

std::ptrdiff_t WriteSome(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}

namespace {

FileLook LookOf(const struct stat& status) {
  return FileLook{
      S_ISREG(status.st_mode), static_cast<std::uint64_t>(status.st_size),
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

}  // namespace

bool LookAt(int fd, FileLook& look) {
  struct stat status {};
  if (::fstat(fd, &status) != 0)
    return false;
  look = LookOf(status);
  return true;
}

bool LookAt(const std::string& path, FileLook& look) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return false;
  look = LookOf(status);
  return true;
}

std::tm UtcTime(std::time_t time) {
  std::tm utc{};
  ::gmtime_r(&time, &utc);
  return utc;
}

std::size_t TerminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0)
    return size.ws_col;
  return 0;
}

bool IsTerminal(int fd) {
  return ::isatty(fd) == 1;
}

void PrepareStandardStreams() {}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0)
    return {};
  return name;
}

std::string MakeTemporaryFolder(const std::string& prefix) {
  std::string name = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr)
    return {};
  return name;
}

}  // namespace vantro::platform
