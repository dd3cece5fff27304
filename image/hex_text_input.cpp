#include "image/hex_text_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform.h"
#include "core/runtime_failure.h"

namespace vantro {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::uint8_t kCarriageReturn = 0x0D;
constexpr std::uint8_t kLineFeed = 0x0A;

}  // namespace

int InputOutputCodeFor(int errnoValue) {
  switch (errnoValue) {
    case ENOENT:
      return 2;  // file not found
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return 3;  // path not valid
    case EMFILE:
    case ENFILE:
      return 4;  // too many open files
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return 5;  // access denied
    case EBADF:
      return 6;  // invalid handle
    case ENOMEM:
      return 8;  // not enough memory
    case EBUSY:
    case ETXTBSY:
      return 32;  // file in use
    case EIO:
    default:
      return 30;  // the device could not be read
  }
}

HexTextInput::HexTextInput(const std::string& path) : fromFile_(true) {
  // Only a regular file is a text file here. A directory opens on POSIX systems, and a named
  // pipe that nothing writes to blocks the open for ever; a device or a socket is no file of
  // records either. Each is refused as a file that cannot be opened, as the open of a
  // directory for reading is refused elsewhere.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    openError_ = InputOutputCodeFor(errno);
    return;
  }
  if (!S_ISREG(status.st_mode)) {
    openError_ = InputOutputCodeFor(EISDIR);
    return;
  }
  // Without blocking: the path may have been replaced by a pipe since the look above.
  int fd = -1;
  do {
    fd = platform::OpenFile(path, O_RDONLY | platform::kOpenNotInherited |
                                      platform::kOpenNonBlocking | platform::kOpenNoTerminal);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    openError_ = InputOutputCodeFor(errno);
    return;
  }
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    openError_ = InputOutputCodeFor(EISDIR);
    return;
  }
  platform::SetBlocking(fd);
  fd_ = fd;
}

HexTextInput::HexTextInput(std::span<const std::uint8_t> text)
    : fromFile_(false), atEnd_(true), next_(text.data()), end_(text.data() + text.size()) {}

HexTextInput::~HexTextInput() {
  if (fd_ >= 0)
    ::close(fd_);
}

bool HexTextInput::Refill() {
  if (atEnd_ || fd_ < 0)
    return false;
  if (!buffer_)
    buffer_ = std::make_unique<std::uint8_t[]>(kBufferSize);
  std::ptrdiff_t count = 0;
  do {
    count = platform::ReadSome(fd_, buffer_.get(), kBufferSize);
  } while (count < 0 && errno == EINTR);
  if (count < 0)
    throw InputOutputFailure(InputOutputCodeFor(errno));
  if (count == 0) {
    atEnd_ = true;
    return false;
  }
  next_ = buffer_.get();
  end_ = next_ + count;
  return true;
}

void HexTextInput::SkipLine() {
  for (;;) {
    if (next_ == end_ && !Refill())
      return;
    const std::uint8_t c = *next_;
    if (c == kEndOfFile)
      return;
    ++next_;
    if (c == kLineFeed)
      return;
    if (c == kCarriageReturn) {
      if (next_ == end_ && !Refill())
        return;
      if (*next_ == kLineFeed)
        ++next_;
      return;
    }
  }
}

void HexTextInput::Close() {
  if (fd_ < 0)
    return;
  const int fd = fd_;
  fd_ = -1;
  // On Linux the descriptor is released even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR)
    throw InputOutputFailure(InputOutputCodeFor(errno));
}

}  // namespace vantro
