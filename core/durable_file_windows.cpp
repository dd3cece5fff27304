// The durable-file layer on Windows: every Win32 call of the layer is here. Files are opened
// through the wide API (UTF-8 names), shared for reading, writing and deleting, so that a
// reader never keeps a replacement or another appender out.
//
// - A replacement is MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH: it
//   returns once the new name is on the disk, so there is no folder to sync afterwards.
// - An exclusive creation is MoveFileExW without MOVEFILE_REPLACE_EXISTING, which fails where
//   the name is taken.
// - Locks are LockFileEx on the lock file, let go when its handle is closed (also by a process
//   that is killed). Windows's locks are mandatory: the lock of a line file covers one byte far
//   beyond any end the file will reach, so that it keeps out only other appenders.
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include "core/durable_file.h"
#include "core/durable_file_names.h"
#include "core/platform_windows.h"

namespace vantro::durable {

void Report(Call call, const std::string& path);

namespace {

using platform::Wide;

std::string Reason(int error) {
  return std::strerror(error);
}

std::string LastReason() {
  return Reason(platform::ErrnoOf(GetLastError()));
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What an open handle is.
FileKind KindOfHandle(HANDLE file) {
  switch (GetFileType(file)) {
    case FILE_TYPE_DISK: {
      BY_HANDLE_FILE_INFORMATION info{};
      if (GetFileInformationByHandle(file, &info) == 0)
        return FileKind::Other;
      return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Folder
                                                                     : FileKind::Regular;
    }
    case FILE_TYPE_PIPE:
      return FileKind::Fifo;
    case FILE_TYPE_CHAR:
      return FileKind::Device;
    default:
      return FileKind::Other;
  }
}

// Writes all the bytes (at the end of the file, for a handle opened to append); the errno of
// the failure, or 0.
int WriteAll(HANDLE file, std::string_view bytes, bool atEnd) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    OVERLAPPED end{};
    end.Offset = end.OffsetHigh = 0xFFFFFFFF;
    if (WriteFile(file, bytes.data() + done, want, &written, atEnd ? &end : nullptr) == 0)
      return platform::ErrnoOf(GetLastError());
    if (written == 0)
      return EIO;
    done += written;
  }
  return 0;
}

// The byte whose lock keeps the other appenders of a line file out.
constexpr DWORD kAppendLockHigh = 0x7FFFFFFF;
constexpr DWORD kAppendLockLow = 0xFFFFFFFE;

}  // namespace

FileKind KindOf(const std::string& path) {
  const HANDLE file = CreateFileW(Wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
      return FileKind::Missing;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Folder : FileKind::Other;
  }
  const FileKind kind = KindOfHandle(file);
  CloseHandle(file);
  return kind;
}

ReadResult ReadRegularFile(const std::string& path, std::size_t limit) {
  ReadResult result;
  // The kind is looked at without reading: a device or a pipe is never read from.
  const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      result.missing = true;
    else
      result.error = Reason(platform::ErrnoOf(error));
    return result;
  }
  if (const FileKind kind = KindOfHandle(file); kind != FileKind::Regular) {
    result.error = NotRegularText(kind);
    CloseHandle(file);
    return result;
  }
  Report(Call::Read, path);
  char buffer[4096];
  while (result.bytes.size() <= limit) {
    const std::size_t want = std::min(sizeof buffer, limit + 1 - result.bytes.size());
    DWORD got = 0;
    if (ReadFile(file, buffer, static_cast<DWORD>(want), &got, nullptr) == 0) {
      result.error = LastReason();
      break;
    }
    if (got == 0)
      break;
    result.bytes.append(buffer, got);
  }
  CloseHandle(file);
  return result;
}

struct PendingFile::State {
  std::string target;
  std::string temporary;
  HANDLE file = INVALID_HANDLE_VALUE;

  void Remove() const { DeleteFileW(Wide(temporary).c_str()); }
  void Discard() {
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      Remove();
      file = INVALID_HANDLE_VALUE;
    }
  }
  ~State() { Discard(); }

  // Writes, flushes and closes the temporary file; the reason when that failed (the file is
  // then gone).
  std::optional<std::string> Finish(std::string_view bytes) {
    if (file == INVALID_HANDLE_VALUE)
      return std::string("no file was begun");
    Report(Call::Write, temporary);
    int error = WriteAll(file, bytes, false);
    if (error == 0) {
      Report(Call::SyncFile, temporary);
      if (FlushFileBuffers(file) == 0)
        error = platform::ErrnoOf(GetLastError());
    }
    const HANDLE closing = file;
    file = INVALID_HANDLE_VALUE;
    if (CloseHandle(closing) == 0 && error == 0)
      error = platform::ErrnoOf(GetLastError());
    if (error != 0) {
      Remove();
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
  const FileKind kind = KindOf(state_->target);
  if (kind != FileKind::Missing && kind != FileKind::Regular)
    return NotRegularText(kind);
  const std::string folder = FolderOf(state_->target);
  for (int attempt = 0; attempt < 100 && state_->file == INVALID_HANDLE_VALUE; ++attempt) {
    const std::string temporary = platform::NameOf(platform::PathOf(folder) / TemporaryName());
    const HANDLE file = CreateFileW(Wide(temporary).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      state_->file = file;
      state_->temporary = temporary;
    } else if (GetLastError() != ERROR_FILE_EXISTS) {
      return LastReason();
    }
  }
  if (state_->file == INVALID_HANDLE_VALUE)
    return Reason(EEXIST);
  return std::nullopt;
}

std::optional<std::string> PendingFile::Replace(std::string_view bytes) {
  if (!state_)
    return std::string("no file was begun");
  if (auto error = state_->Finish(bytes))
    return error;
  Report(Call::Rename, state_->target);
  if (MoveFileExW(Wide(state_->temporary).c_str(), Wide(state_->target).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    const std::string reason = LastReason();
    state_->Remove();
    return reason;
  }
  return std::nullopt;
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
    if (MoveFileExW(Wide(state_->temporary).c_str(), Wide(candidate).c_str(),
                    MOVEFILE_WRITE_THROUGH) == 0) {
      const DWORD error = GetLastError();
      if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
        continue;
      state_->Remove();
      return Reason(platform::ErrnoOf(error));
    }
    Report(Call::Link, candidate);
    chosen = candidate;
    return std::nullopt;
  }
}

struct LineFile::State {
  std::string path;
  HANDLE file = INVALID_HANDLE_VALUE;
  bool regular = false;
  bool sync = false;
  std::mutex mutex;
};

LineFile::LineFile(std::unique_ptr<State> state) : state_(std::move(state)) {}

LineFile::~LineFile() {
  if (state_->file != INVALID_HANDLE_VALUE)
    CloseHandle(state_->file);
}

std::unique_ptr<LineFile> LineFile::Open(const std::string& path, Start start, bool syncEachLine,
                                         std::string& error) {
  const FileKind kind = KindOf(path);
  if (kind == FileKind::Folder) {
    error = Reason(EISDIR);  // what Windows says there is only "access denied"
    return nullptr;
  }
  const bool file = kind == FileKind::Missing || kind == FileKind::Regular;
  // A regular file is opened for reading too, to look at its last byte, and is emptied by
  // CREATE_ALWAYS; anything else (a pipe, the console, NUL) is only opened.
  const DWORD access = file ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
  const DWORD disposition = !file                   ? OPEN_EXISTING
                            : start == Start::Empty ? CREATE_ALWAYS
                                                    : OPEN_ALWAYS;
  const HANDLE handle = CreateFileW(Wide(path).c_str(), access, kShareAll, nullptr, disposition,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = LastReason();
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->path = path;
  state->file = handle;
  state->regular = KindOfHandle(handle) == FileKind::Regular;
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
    if (const int error = WriteAll(state.file, whole, false))
      return Reason(error);
    return std::nullopt;
  }
  // Beside other programs appending to the same file, the look at its end and the append are
  // one step.
  OVERLAPPED region{};
  region.Offset = kAppendLockLow;
  region.OffsetHigh = kAppendLockHigh;
  const bool locked = LockFileEx(state.file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &region) != 0;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(state.file, &size) == 0)
    size.QuadPart = 0;
  if (size.QuadPart > 0) {
    char last = '\n';
    DWORD got = 0;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(size.QuadPart - 1);
    at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
    if (ReadFile(state.file, &last, 1, &got, &at) != 0 && got == 1 && last != '\n')
      whole.insert(whole.begin(), '\n');  // the end of a line that an earlier run broke off
  }
  Report(Call::Write, state.path);
  int error = WriteAll(state.file, whole, true);
  bool takenBack = true;
  if (error != 0) {
    // Whole lines or nothing: the part that went in is taken back.
    Report(Call::Truncate, state.path);
    takenBack = SetFilePointerEx(state.file, size, nullptr, FILE_BEGIN) != 0 &&
                SetEndOfFile(state.file) != 0;
  } else if (state.sync) {
    Report(Call::SyncFile, state.path);
    if (FlushFileBuffers(state.file) == 0)
      error = platform::ErrnoOf(GetLastError());
  }
  if (locked)
    UnlockFileEx(state.file, 0, 1, 0, &region);
  if (error != 0)
    return Reason(error) + (takenBack ? "" : " (and a part of the line stays in the file)");
  return std::nullopt;
}

FileLock::Taken FileLock::Take(const std::string& lockPath, bool wait) {
  Taken taken;
  const HANDLE file = CreateFileW(Wide(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    taken.error = "cannot make the lock file " + lockPath + ": " + LastReason();
    return taken;
  }
  OVERLAPPED whole{};
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &whole) == 0) {
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
      taken.busy = true;
    else
      taken.error = "cannot lock " + lockPath + ": " + Reason(platform::ErrnoOf(error));
    return taken;
  }
  Report(Call::Lock, lockPath);
  taken.lock =
      std::unique_ptr<FileLock>(new FileLock(lockPath, reinterpret_cast<std::intptr_t>(file)));
  return taken;
}

FileLock::~FileLock() {
  Report(Call::Unlock, path_);
  const auto file = reinterpret_cast<HANDLE>(handle_);
  // Let go at once (a lock that only the closing lets go may linger a moment).
  OVERLAPPED whole{};
  UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(file);
}

}  // namespace vantro::durable
