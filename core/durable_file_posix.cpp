// The durable-file layer on POSIX systems (Linux): every system call of the layer is here.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include "core/durable_file.h"
#include "core/durable_file_names.h"

namespace vantro::durable {

void Report(Call call, const std::string& path);

namespace {

std::string Reason(int error) {
  return std::strerror(error);
}

FileKind KindOfMode(mode_t mode) {
  if (S_ISREG(mode))
    return FileKind::Regular;
  if (S_ISDIR(mode))
    return FileKind::Folder;
  if (S_ISFIFO(mode))
    return FileKind::Fifo;
  if (S_ISCHR(mode) || S_ISBLK(mode))
    return FileKind::Device;
  if (S_ISSOCK(mode))
    return FileKind::Socket;
  return FileKind::Other;
}

// Writes all the bytes; the errno of the failure, or 0.
int WriteAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    if (n == 0)
      return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::optional<std::string> SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return "cannot open the folder " + folder + ": " + Reason(errno);
  Report(Call::SyncFolder, folder);
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0)
    return "cannot sync the folder " + folder + ": " + Reason(error);
  return std::nullopt;
}

// Puts the file at a name only while the name is free: rename without replacing where the
// file system has it, else a hard link (which never replaces either) and the old name removed.
// EEXIST when the name is taken.
int PutAtFreeName(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return errno;
#endif
  if (::link(from.c_str(), to.c_str()) != 0)
    return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

FileKind KindOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return FileKind::Missing;
  return KindOfMode(status.st_mode);
}

ReadResult ReadRegularFile(const std::string& path, std::size_t limit) {
  ReadResult result;
  // Looked at before it is opened, so that a device is never opened; opened without waiting,
  // so that a FIFO put there meanwhile cannot hold the program either.
  const FileKind kind = KindOf(path);
  if (kind == FileKind::Missing) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) {
      result.missing = true;
      return result;
    }
  } else if (kind != FileKind::Regular) {
    result.error = NotRegularText(kind);
    return result;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      result.missing = true;
    else
      result.error = Reason(errno);
    return result;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    result.error = NotRegularText(KindOfMode(status.st_mode));
    ::close(fd);
    return result;
  }
  Report(Call::Read, path);
  char buffer[4096];
  while (result.bytes.size() <= limit) {
    const std::size_t want = std::min(sizeof buffer, limit + 1 - result.bytes.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      result.error = Reason(errno);
      break;
    }
    if (n == 0)
      break;
    result.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

struct PendingFile::State {
  std::string target;
  std::string temporary;
  int fd = -1;

  void Discard() {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(temporary.c_str());
      fd = -1;
    }
  }
  ~State() { Discard(); }

  // Writes, syncs and closes the temporary file; the reason when that failed (the file is
  // then gone).
  std::optional<std::string> Finish(std::string_view bytes) {
    if (fd < 0)
      return std::string("no file was begun");
    Report(Call::Write, temporary);
    int error = WriteAll(fd, bytes);
    if (error == 0) {
      Report(Call::SyncFile, temporary);
      if (::fsync(fd) != 0)
        error = errno;
    }
    const int closing = fd;
    fd = -1;
    if (::close(closing) != 0 && error == 0)
      error = errno;
    if (error != 0) {
      ::unlink(temporary.c_str());
      return Reason(error);
    }
    return std::nullopt;
  }
};

PendingFile::PendingFile() = default;
PendingFile::~PendingFile() = default;
PendingFile::PendingFile(PendingFile&&) noexcept = default;
PendingFile& PendingFile::operator=(PendingFile&&) noexcept = default;

std::optional<std::string> PendingFile::Begin(const std::string& path) {
  state_ = std::make_unique<State>();
  state_->target = ResolveLinks(path);
  struct stat existing {};
  const bool exists = ::stat(state_->target.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode))
    return NotRegularText(KindOfMode(existing.st_mode));
  const std::string folder = FolderOf(state_->target);
  for (int attempt = 0; attempt < 100 && state_->fd < 0; ++attempt) {
    const std::string temporary = (std::filesystem::path(folder) / TemporaryName()).string();
    // 0666: the umask decides a new file's bits, as for any file a program makes.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      state_->fd = fd;
      state_->temporary = temporary;
    } else if (errno != EEXIST) {
      return Reason(errno);
    }
  }
  if (state_->fd < 0)
    return Reason(EEXIST);
  if (exists && ::fchmod(state_->fd, existing.st_mode & 07777) != 0) {
    const int error = errno;
    state_->Discard();
    return Reason(error);
  }
  return std::nullopt;
}

std::optional<std::string> PendingFile::Replace(std::string_view bytes) {
  if (!state_)
    return std::string("no file was begun");
  if (auto error = state_->Finish(bytes))
    return error;
  Report(Call::Rename, state_->target);
  if (std::rename(state_->temporary.c_str(), state_->target.c_str()) != 0) {
    const int error = errno;
    ::unlink(state_->temporary.c_str());
    return Reason(error);
  }
  return SyncFolder(FolderOf(state_->target));
}

std::optional<std::string> PendingFile::CreateNew(
    std::string_view bytes, const std::function<std::string(std::size_t)>& name,
    std::string& chosen) {
  if (!state_)
    return std::string("no file was begun");
  if (auto error = state_->Finish(bytes))
    return error;
  for (std::size_t index = 0;; ++index) {
    const std::string candidate = name(index);
    const int error = PutAtFreeName(state_->temporary, candidate);
    if (error == EEXIST)
      continue;
    if (error != 0) {
      ::unlink(state_->temporary.c_str());
      return Reason(error);
    }
    Report(Call::Link, candidate);
    chosen = candidate;
    return SyncFolder(FolderOf(candidate));
  }
}

struct LineFile::State {
  std::string path;
  int fd = -1;
  bool regular = false;
  bool sync = false;
  std::mutex mutex;
};

LineFile::LineFile(std::unique_ptr<State> state) : state_(std::move(state)) {}

LineFile::~LineFile() {
  if (state_->fd >= 0)
    ::close(state_->fd);
}

std::unique_ptr<LineFile> LineFile::Open(const std::string& path, Start start, bool syncEachLine,
                                         std::string& error) {
  // O_APPEND puts every line at the end, also beside another program that appends; a FIFO
  // without a reader is not waited for. A regular file is opened for reading too, to look at
  // its last byte (a FIFO never: a reader of its own would keep its writes from failing).
  const FileKind kind = KindOf(path);
  const bool file = kind == FileKind::Missing || kind == FileKind::Regular;
  int flags = (file ? O_RDWR : O_WRONLY) | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
  if (start == Start::Empty)
    flags |= O_TRUNC;
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    error = errno == ENXIO ? std::string("a FIFO that no program reads") : Reason(errno);
    return nullptr;
  }
  // Writes may wait again (a pipe that is full waits for its reader).
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  struct stat status {};
  auto state = std::make_unique<State>();
  state->path = path;
  state->fd = fd;
  state->regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  state->sync = syncEachLine && state->regular;
  return std::unique_ptr<LineFile>(new LineFile(std::move(state)));
}

std::optional<std::string> LineFile::Append(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  State& state = *state_;
  const std::lock_guard lock(state.mutex);
  if (!state.regular) {
    Report(Call::Write, state.path);
    if (const int error = WriteAll(state.fd, whole))
      return Reason(error);
    return std::nullopt;
  }
  // Beside other programs appending to the same file, the look at its end and the append
  // are one step (the file itself is never renamed, so its own lock is the right one).
  while (::flock(state.fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat status {};
  off_t size = 0;
  if (::fstat(state.fd, &status) == 0)
    size = status.st_size;
  if (size > 0) {
    char last = '\n';
    if (::pread(state.fd, &last, 1, size - 1) == 1 && last != '\n')
      whole.insert(whole.begin(), '\n');  // the end of a line that an earlier run broke off
  }
  Report(Call::Write, state.path);
  int error = WriteAll(state.fd, whole);
  bool takenBack = true;
  if (error != 0) {
    // Whole lines or nothing: the part that went in is taken back. Where even that fails,
    // the next append ends the broken line before its own.
    Report(Call::Truncate, state.path);
    takenBack = ::ftruncate(state.fd, size) == 0;
  } else if (state.sync) {
    Report(Call::SyncFile, state.path);
    if (::fsync(state.fd) != 0)
      error = errno;
  }
  ::flock(state.fd, LOCK_UN);
  if (error != 0)
    return Reason(error) + (takenBack ? "" : " (and a part of the line stays in the file)");
  return std::nullopt;
}

FileLock::Taken FileLock::Take(const std::string& lockPath, bool wait) {
  Taken taken;
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    taken.error = "cannot make the lock file " + lockPath + ": " + Reason(errno);
    return taken;
  }
  int locked = 0;
  do {
    locked = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int reason = errno;
    ::close(fd);
    if (reason == EWOULDBLOCK)
      taken.busy = true;
    else
      taken.error = "cannot lock " + lockPath + ": " + Reason(reason);
    return taken;
  }
  Report(Call::Lock, lockPath);
  taken.lock = std::unique_ptr<FileLock>(new FileLock(lockPath, fd));
  return taken;
}

FileLock::~FileLock() {
  Report(Call::Unlock, path_);
  ::close(static_cast<int>(handle_));  // lets the lock go
}

}  // namespace vantro::durable
