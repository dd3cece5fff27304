// The durable-file layer's parts that are the same on every platform; the file system calls
// are in durable_file_posix.cpp (and its Windows counterpart).
#include "core/durable_file.h"

#include <atomic>
#include <filesystem>

#include "core/platform.h"

namespace vantro::durable {
namespace {

// Swapped by ObserveCalls and read by Report on whichever thread makes a call. The atomic guards
// only the pointer, so an observer must outlive a Report that has already loaded it.
std::atomic<CallObserver*> observer{nullptr};

}  // namespace

CallObserver* ObserveCalls(CallObserver* next) {
  return observer.exchange(next);
}

// Used by the implementation files.
void Report(Call call, const std::string& path) {
  // Loaded once, so that a swap to nullptr between the test and the call does no harm.
  if (CallObserver* current = observer.load())
    current->Called(call, path);
}

std::string NotRegularText(FileKind kind) {
  switch (kind) {
    case FileKind::Folder:
      return "it is a folder, not a regular file";
    case FileKind::Fifo:
      return "it is a FIFO, not a regular file";
    case FileKind::Device:
      return "it is a device, not a regular file";
    case FileKind::Socket:
      return "it is a socket, not a regular file";
    case FileKind::Missing:
    case FileKind::Regular:
    case FileKind::Other:
      break;
  }
  return "it is not a regular file";
}

std::string ResolveLinks(const std::string& start) {
  std::filesystem::path path = platform::PathOf(start);
  // The bound ends a cycle such as a -> b -> a; the path reached by then is returned without an
  // error.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    // A missing path is no link either, so a dangling link gives the name it points to, ready to
    // be created.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error)))
      return platform::NameOf(path);
    const std::filesystem::path next = std::filesystem::read_symlink(path, error);
    if (error)
      return platform::NameOf(path);
    // /a/link holding ../b/f becomes /a/../b/f.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return platform::NameOf(path);
}

std::optional<std::string> ReplaceFile(const std::string& path, std::string_view bytes) {
  PendingFile file;
  if (auto error = file.Begin(path))
    return error;
  return file.Replace(bytes);
}

}  // namespace vantro::durable
