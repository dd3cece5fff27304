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

namespace vantro::platform {

const int kOpenNotInherited = _O_NOINHERIT;
const int kOpenNoTerminal = 0;
const int kOpenNonBlocking = 0;

namespace {

// errno for the thread's last Win32 error, as the C runtime would set it.
int ErrnoFromLastError() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_LOCK_VIOLATION:
      return EWOULDBLOCK;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    default:
      return EIO;
  }
}

int Failed() {
  errno = ErrnoFromLastError();
  return -1;
}

// A path of UTF-8 text as Windows's own (wide) text.
std::wstring Wide(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end())).wstring();
}

}  // namespace

int OpenFile(const std::string& path, int flags, int mode) {
  const int permission = ((mode & 0200) != 0 ? _S_IWRITE : 0) | _S_IREAD;
  return ::_wopen(Wide(path).c_str(), flags | _O_BINARY, permission);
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

int SyncFile(int fd) {
  return ::_commit(fd);
}

int SyncFolder(const std::string& /*folder*/) {
  return 0;
}

int RenameOver(const std::string& from, const std::string& to) {
  // The C runtime's rename refuses an existing target; this replaces it, and returns only when
  // the new name is on the disk.
  if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0)
    return Failed();
  return 0;
}

int SetFileMode(int /*fd*/, unsigned /*mode*/) {
  return 0;
}

int LockExclusive(int fd, bool wait) {
  const auto file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (file == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED whole{};
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &whole) == 0)
    return Failed();
  return 0;
}

bool NameExists(const std::string& path) {
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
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

namespace {

void (*gStopHandler)(int) = nullptr;
std::atomic<bool> gSeen[3] = {};

// Runs on a thread of its own that the system starts for each console event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  int number = 0;
  int kind = 0;
  switch (event) {
    case CTRL_C_EVENT:
      number = kInterruptSignal;
      kind = 0;
      break;
    case CTRL_BREAK_EVENT:
      number = kTerminateSignal;
      kind = 1;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      number = kHangUpSignal;
      kind = 2;
      break;
    default:
      return FALSE;
  }
  if (gSeen[kind].exchange(true))
    ExitProcess(static_cast<UINT>(128 + number));
  gStopHandler(number);
  // After a close the system ends the process as soon as this returns: wait here, so that the
  // main thread reaches its safe point and returns from main (which ends the process) within
  // the seconds the system gives.
  if (kind == 2)
    Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void InstallStopHandlers(void (*handler)(int)) {
  gStopHandler = handler;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

std::string MakeTemporaryFolder(const std::string& prefix) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
    std::error_code error;
    if (std::filesystem::create_directory(folder, error))
      return folder.string();
  }
  return {};
}

}  // namespace vantro::platform
