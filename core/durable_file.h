// Durable files: every file the programs write goes through here, so that a crash, a kill or a
// power cut leaves each file either as it was or as it was meant to become, and a write that
// fails is told, never lost without a word.
//
// - A replacement writes a temporary file with a random name in the target's folder, syncs it,
//   renames it over the target and syncs the folder; a target that is a symbolic link is
//   replaced at the link's end, and an existing target keeps its permission bits.
// - An exclusive creation puts such a synced temporary file at a name that must never be
//   written over: it succeeds only where the name is still free.
// - An append adds whole lines: a part of a line that a failed append wrote is taken back,
//   and a last line left unfinished by an earlier failure (a crash) is ended first.
// - A lock across processes is taken with flock on a lock file of its own, which is made once
//   and never removed (a killed holder leaves no stale lock, and locking a file that is then
//   renamed over would lock only the old one).
// - The files that must be regular (the serial file, the state files, read's output) are
//   refused when they are a FIFO, a device or a folder, without waiting on one.
//
// The interface is the same on every platform; only its implementation file differs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantro::durable {

// What a path names (through symbolic links).
enum class FileKind { Missing, Regular, Folder, Fifo, Device, Socket, Other };
FileKind KindOf(const std::string& path);

// Why a file of that kind is refused where a regular file must be: "it is a FIFO, not a
// regular file".
std::string NotRegularText(FileKind kind);

// The file that writing to the path changes: the end of a chain of symbolic links, each
// relative to the folder of the link that names it.
std::string ResolveLinks(const std::string& path);

// The contents of a regular file, read without ever waiting on a FIFO or a device.
struct ReadResult {
  bool missing = false;  // there is no such file (not an error)
  std::string bytes;     // at most limit + 1 bytes: more than limit means the file is longer
  std::string error;     // why it cannot be read; empty when it was
};
ReadResult ReadRegularFile(const std::string& path, std::size_t limit);

// A file being written whole: Begin makes the temporary file (so that an output that cannot
// be written is known before any work), then one of the commits puts it in place. Dropped
// without a commit, it leaves nothing behind.
class PendingFile {
 public:
  PendingFile();
  ~PendingFile();
  PendingFile(PendingFile&&) noexcept;
  PendingFile& operator=(PendingFile&&) noexcept;

  // Makes the temporary file in the folder of the path's target; the reason when it cannot,
  // or when the target exists and is not a regular file.
  std::optional<std::string> Begin(const std::string& path);

  // Writes the bytes, syncs them, renames the file over the target and syncs the folder.
  std::optional<std::string> Replace(std::string_view bytes);

  // Writes the bytes and syncs them, then puts the file at the first of name(0), name(1), ...
  // that does not exist yet (never over a file, also one that appears meanwhile), and syncs
  // the folder. chosen gets that name.
  std::optional<std::string> CreateNew(std::string_view bytes,
                                       const std::function<std::string(std::size_t)>& name,
                                       std::string& chosen);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// PendingFile's Begin and Replace in one.
std::optional<std::string> ReplaceFile(const std::string& path, std::string_view bytes);

// A file that takes whole lines at its end: a board log, a trace. It may be any file that can
// be written, a pipe or a terminal too; only a regular file is synced, checked for an
// unfinished last line and cut back after a failed append.
class LineFile {
 public:
  enum class Start { Keep, Empty };  // append to what the file holds, or empty it first
  // The file opened (made when missing), or the reason it cannot be.
  static std::unique_ptr<LineFile> Open(const std::string& path, Start start, bool syncEachLine,
                                        std::string& error);
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  // Appends the line and its line end, whole or not at all; the reason when it failed. Safe
  // to call from several threads, and beside other processes appending to the same file.
  std::optional<std::string> Append(std::string_view line);

 private:
  struct State;
  explicit LineFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A lock across processes (and across the threads of one), held as long as the object.
class FileLock {
 public:
  struct Taken;
  // Takes the lock of lockPath, made when missing: waits for it, or with wait false gives up
  // at once when another holds it (busy).
  static Taken Take(const std::string& lockPath, bool wait);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  FileLock(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  std::intptr_t handle_;  // the platform's handle of the open lock file
};

struct FileLock::Taken {
  std::unique_ptr<FileLock> lock;  // none when busy or failed
  bool busy = false;               // another holds it
  std::string error;               // why it could not be taken
};

// The calls the layer makes on the file system, in order, for tests to watch what is synced
// before what. One observer for the whole program; none by default.
enum class Call {
  Lock,        // a lock taken (the lock file's path)
  Unlock,      // and let go
  Read,        // a file read
  Write,       // bytes written into a file
  SyncFile,    // a file synced
  Rename,      // a temporary file renamed over its target (the target's path)
  Link,        // a temporary file put at a free name (that name)
  SyncFolder,  // a folder synced
  Truncate,    // a part of a failed append taken back
};
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  virtual void Called(Call call, const std::string& path) = 0;
};
// Sets the observer (nullptr: none) and returns the one before.
CallObserver* ObserveCalls(CallObserver* observer);

}  // namespace vantro::durable
