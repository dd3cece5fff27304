// What the Windows files of the platform layer share (platform_windows.cpp,
// durable_file_windows.cpp, platform_signals_windows.cpp): UTF-8 names as Windows's wide text,
// and Win32 errors as the errno values and texts of the C runtime. Only those files include it
// (it includes windows.h).
#pragma once

#include <windows.h>

#include <string>

namespace vantro::platform {

// A path of UTF-8 text as Windows's own (wide) text.
std::wstring Wide(const std::string& path);
// The errno value for a Win32 error code (GetLastError()).
int ErrnoOf(DWORD error);

}  // namespace vantro::platform
