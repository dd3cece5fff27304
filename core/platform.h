// The few places where Linux and Windows differ, each in one function here, implemented once
// in platform_posix.cpp and once in platform_windows.cpp. Two parts have headers of their own
// with the same pair of files: the durable-file layer (durable_file.h, durable_file_posix.cpp
// and durable_file_windows.cpp) and the requests to stop (platform_signals.h,
// platform_signals_posix.cpp and platform_signals_windows.cpp). Everything else of the program
// is the same source on both. File names are UTF-8 on both (on Windows the programs declare
// UTF-8 as their code page in their manifest, so that the C runtime's narrow calls take UTF-8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

namespace vantro::platform {

// A file name (UTF-8) as a std::filesystem::path, and a path's name as UTF-8. On Windows, a
// path made from a std::string and its string() go through the C runtime's locale, which is
// not UTF-8, so a name beyond ASCII would come back as another name; these do not.
std::filesystem::path PathOf(const std::string& name);
std::string NameOf(const std::filesystem::path& path);

// Flags for OpenFile beyond O_RDONLY, O_WRONLY, O_CREAT, ...: a descriptor that no child
// process inherits, and one that a terminal never becomes the controlling terminal of, or
// that does not wait at the open (a pipe without a writer). Where a flag means nothing
// (Windows) it is 0. Files always open in binary mode: the C runtime of Windows otherwise turns
// LF into CR LF and stops reading at a byte 0x1A.
extern const int kOpenNotInherited;
extern const int kOpenNoTerminal;
extern const int kOpenNonBlocking;

// open(2) with the flags above; -1 and errno on failure.
int OpenFile(const std::string& path, int flags, int mode = 0666);
// Makes a descriptor opened with kOpenNonBlocking block again.
void SetBlocking(int fd);
// read(2) and write(2) of up to `size` bytes: the count, or -1 and errno.
std::ptrdiff_t ReadSome(int fd, void* data, std::size_t size);
std::ptrdiff_t WriteSome(int fd, const void* data, std::size_t size);

// What a file looks like on disk: enough to tell that it was written since it was last looked
// at (its size and the time of its last change, to the nanosecond where the system keeps that).
struct FileLook {
  bool regular = false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // in the platform's own units and epoch: only compared
  bool operator==(const FileLook&) const = default;
};
// The look of an open file, or of the file at a path (through links); false when it cannot be
// looked at.
bool LookAt(int fd, FileLook& look);
bool LookAt(const std::string& path, FileLook& look);

// The calendar time in UTC.
std::tm UtcTime(std::time_t time);

// The width of the terminal on the descriptor in columns, or 0 when it is not a terminal or
// says none.
std::size_t TerminalColumns(int fd);
bool IsTerminal(int fd);
// Sets up the standard streams for the terminal program: binary (what is written is written
// byte for byte), UTF-8 on a console, and a console that takes the escape sequences of the
// progress display.
void PrepareStandardStreams();

// The machine's host name (UTF-8), empty when it says none.
std::string HostName();

// A new, empty folder below the system's folder for temporary files, its name starting with
// `prefix`; empty on failure.
std::string MakeTemporaryFolder(const std::string& prefix);

}  // namespace vantro::platform
