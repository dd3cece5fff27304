/*
 * Replaces a file in one step: Create opens a temporary file in the folder of the resolved target,
 * and Commit writes, syncs, closes and renames it. Both lie in one folder because a rename cannot
 * cross file systems. The state is in fd_: zero or above means an open temporary file that this
 * object must remove, -1 means none. So Commit needs a successful Create before it, and each
 * Create serves one Commit.
 */
#include "cli/whole_file.h"
#include "core/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace vantro::cli {
namespace {

// The file that writing to the path changes: the end of a chain of symbolic links, each
// relative to the folder of the link that names it.
std::filesystem::path ResolveLinks(std::filesystem::path path) {
  // The bound ends the walk when links form a loop.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error)))
      return path;
    const std::filesystem::path next = std::filesystem::read_symlink(path, error);
    if (error)
      return path;
    // A link /a/b that names c/d leads to /a/c/d, whatever the working directory is.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

// A short name, so that the temporary file fits wherever the target's name fits.
std::string TemporaryName() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  // The size counts the closing NUL: 37 - 2 = 35, the index of the last of the 36 characters.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string name = ".vantro-";
  for (int i = 0; i < 6; ++i)
    name.push_back(kLetters[pick(random)]);
  return name;
}

}  // namespace

WholeFile::~WholeFile() {
  Discard();
}

void WholeFile::Discard() {
  if (fd_ >= 0) {
    close(fd_);
    unlink(temporary_.c_str());
    fd_ = -1;
  }
}

bool WholeFile::Create(const std::string& path, std::string& error) {
  Discard();
  const std::filesystem::path target = ResolveLinks(path);
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  struct stat existing {};
  const bool exists = stat(target.string().c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    error = "not a regular file";
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temporary = (folder / TemporaryName()).string();
    // 0666: the umask decides a new file's bits, as for any file a program creates.
    fd_ = platform::OpenFile(temporary, O_WRONLY | O_CREAT | O_EXCL | platform::kOpenNotInherited,
                             0666);
    if (fd_ >= 0) {
      temporary_ = temporary;
      break;
    }
    // Only a name already taken leads to another draw; any other failure ends Create with its
    // reason.
    if (errno != EEXIST) {
      error = std::strerror(errno);
      return false;
    }
  }
  if (fd_ < 0) {
    error = std::strerror(EEXIST);
    return false;
  }
  // Set after creation, since the umask may have cleared bits of the mode passed at opening; the
  // mask drops the file type from st_mode.
  if (exists && platform::SetFileMode(fd_, existing.st_mode & 07777) != 0) {
    error = std::strerror(errno);
    Discard();
    return false;
  }
  target_ = target.string();
  return true;
}

bool WholeFile::Commit(const std::string& text, std::string& error) {
  if (fd_ < 0) {
    error = "no file";
    return false;
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const std::ptrdiff_t n = platform::WriteSome(fd_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      error = std::strerror(errno);
      Discard();
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  if (platform::SyncFile(fd_) != 0) {
    error = std::strerror(errno);
    Discard();
    return false;
  }
  // The descriptor is given up before close, so that the destructor cannot close the same number
  // again; a failure from here on must therefore unlink the temporary file itself.
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0 || platform::RenameOver(temporary_, target_) != 0) {
    error = std::strerror(errno);
    unlink(temporary_.c_str());
    return false;
  }
  return true;
}

}  // namespace vantro::cli
