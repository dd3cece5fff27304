#include "under_wine.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vantro::testing {

bool UnderWine() {
#ifdef _WIN32
  // wine's ntdll exports its version; Windows' does not.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace vantro::testing
