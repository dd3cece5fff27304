// The Windows side of the platform layer, over the C runtime (msvcrt) and the Win32 API.
#include <windows.h>
// windows.h first: the C runtime's headers below use its types.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "core/platform.h"
#include "core/platform_windows.h"

namespace vantro::platform {

std::filesystem::path PathOf(const std::string& name) {
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
}
std::string NameOf(const std::filesystem::path& path) {
  const std::u8string name = path.u8string();
  return std::string(name.begin(), name.end());
}

const int kOpenNotInherited = _O_NOINHERIT;
const int kOpenNoTerminal = 0;
const int kOpenNonBlocking = 0;

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_LOCK_VIOLATION:
      return EWOULDBLOCK;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    default:
      return EIO;
  }
}

std::wstring Wide(const std::string& path) {
  return PathOf(path).wstring();
}

int OpenFile(const std::string& path, int flags, int mode) {
  const int permission = ((mode & 0200) != 0 ? _S_IWRITE : 0) | _S_IREAD;
  const std::wstring name = Wide(path);
  const int fd = ::_wopen(name.c_str(), flags | _O_BINARY, permission);
  if (fd < 0 && errno == EACCES) {
    // Windows opens no folder as a file and says "access denied"; POSIX's answer is truer.
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      errno = EISDIR;
  }
  return fd;
}

void SetBlocking(int /*fd*/) {}

std::ptrdiff_t ReadSome(int fd, void* data, std::size_t size) {
  const auto count = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
  return ::_read(fd, data, count);
}

std::ptrdiff_t WriteSome(int fd, const void* data, std::size_t size) {
  const auto count = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
  return ::_write(fd, data, count);
}

namespace {

std::int64_t Ticks(FILETIME time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime);
}

}  // namespace

bool LookAt(int fd, FileLook& look) {
  const auto file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  BY_HANDLE_FILE_INFORMATION info{};
  if (file == INVALID_HANDLE_VALUE || GetFileInformationByHandle(file, &info) == 0) {
    // A pipe or the console has no such information: it is not a regular file.
    look = FileLook{};
    return file != INVALID_HANDLE_VALUE;
  }
  look.regular = GetFileType(file) == FILE_TYPE_DISK &&
                 (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  look.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  look.modified = Ticks(info.ftLastWriteTime);
  return true;
}

bool LookAt(const std::string& path, FileLook& look) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &info) == 0)
    return false;
  look.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  look.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  look.modified = Ticks(info.ftLastWriteTime);
  return true;
}

std::tm UtcTime(std::time_t time) {
  std::tm utc{};
  ::gmtime_s(&utc, &time);
  return utc;
}

std::size_t TerminalColumns(int fd) {
  const auto console = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (console == INVALID_HANDLE_VALUE || GetConsoleScreenBufferInfo(console, &info) == 0)
    return 0;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<std::size_t>(columns) : 0;
}

bool IsTerminal(int fd) {
  const auto console = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD mode = 0;
  return console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode) != 0;
}

void PrepareStandardStreams() {
  for (const int fd : {0, 1, 2})
    ::_setmode(fd, _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE console = GetStdHandle(which);
    DWORD mode = 0;
    if (console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode) != 0)
      SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

std::string HostName() {
  wchar_t name[256] = {};
  DWORD size = 256;
  if (GetComputerNameExW(ComputerNameDnsHostname, name, &size) == 0 || size == 0)
    return {};
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0)
    WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), text.data(), length, nullptr,
                        nullptr);
  return text;
}

std::string MakeTemporaryFolder(const std::string& prefix) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
    std::error_code error;
    if (std::filesystem::create_directory(folder, error))
      return NameOf(folder);
  }
  return {};
}

}  // namespace vantro::platform
