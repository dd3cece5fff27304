// The few places where Linux and Windows differ, each in one function here, implemented once
// in platform_posix.cpp and once in platform_windows.cpp. Everything else of the program is
// the same source on both. File names are UTF-8 on both (on Windows the programs declare UTF-8
// as their code page in their manifest, so that the C runtime's narrow calls take UTF-8).
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace vantro::platform {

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

// Brings what was written to the descriptor onto the disk; 0, or -1 and errno.
int SyncFile(int fd);
// Brings a folder's entries (a rename into it) onto the disk; 0, or -1 and errno. Windows has
// no such call: RenameOver writes through there.
int SyncFolder(const std::string& folder);
// Puts `from` in the place of `to`, replacing it if it exists, as one step; 0, or -1 and errno.
int RenameOver(const std::string& from, const std::string& to);
// Sets the permission bits of an open file (nothing to set on Windows); 0, or -1 and errno.
int SetFileMode(int fd, unsigned mode);
// Takes the exclusive lock of an open file, held until it is closed: waiting for it, or not
// (then -1 and errno EWOULDBLOCK while another process holds it); 0, or -1 and errno.
int LockExclusive(int fd, bool wait);
// Whether a name exists, as itself when it is a symbolic link.
bool NameExists(const std::string& path);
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

// The stop requests the terminal program answers, numbered as the POSIX signals are, so that
// its status is 128 + the number on every platform: Ctrl+C, a termination request (SIGTERM;
// Ctrl+Break on a Windows console) and a hang-up (SIGHUP; the console window closed).
inline constexpr int kInterruptSignal = 2;
inline constexpr int kTerminateSignal = 15;
inline constexpr int kHangUpSignal = 1;
// Calls `handler` with the number on the first request of each kind; a second one of the same
// kind ends the process at once with status 128 + the number. A closed output pipe does not
// end the process (its write fails instead). On Windows a closed console gives the process a
// few seconds: the handler returns, and the process ends when its main thread has reached the
// next safe point and returned (or when Windows's 5 s are up).
void InstallStopHandlers(void (*handler)(int));

// A new, empty folder below the system's folder for temporary files, its name starting with
// `prefix`; empty on failure.
std::string MakeTemporaryFolder(const std::string& prefix);

}  // namespace vantro::platform
