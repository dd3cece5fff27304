// The POSIX side of the platform layer (Linux).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/platform.h"

namespace vantro::platform {

static_assert(kInterruptSignal == SIGINT && kTerminateSignal == SIGTERM && kHangUpSignal == SIGHUP);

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

int SyncFile(int fd) {
  return ::fsync(fd);
}

int SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  const int synced = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return synced;
}

int RenameOver(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str());
}

int SetFileMode(int fd, unsigned mode) {
  return ::fchmod(fd, static_cast<mode_t>(mode));
}

int LockExclusive(int fd, bool wait) {
  int locked = -1;
  do {
    locked = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (locked != 0 && errno == EINTR);
  return locked;
}

bool NameExists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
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

void InstallStopHandlers(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // The first signal of a kind asks; the default action of the second ends the process.
  action.sa_flags = SA_RESETHAND;
  for (const int number : {SIGINT, SIGTERM, SIGHUP})
    sigaction(number, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

std::string MakeTemporaryFolder(const std::string& prefix) {
  std::string name = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr)
    return {};
  return name;
}

}  // namespace vantro::platform
