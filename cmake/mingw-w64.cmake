# Cross-builds for 64-bit Windows with Debian's mingw-w64 (the posix-threads compilers, which
# give std::thread and std::mutex). Libraries built for Windows are looked for only below the
# mingw-w64 root and the prefixes in VANTRO_WINDOWS_PREFIXES (a list; also read from the
# environment, since try_compile reads this file again without the cache); programs (moc, uic)
# only on the build machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT VANTRO_WINDOWS_PREFIXES AND DEFINED ENV{VANTRO_WINDOWS_PREFIXES})
  string(REPLACE ":" ";" VANTRO_WINDOWS_PREFIXES "$ENV{VANTRO_WINDOWS_PREFIXES}")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${VANTRO_WINDOWS_PREFIXES})
# pkg-config sees only what is built for Windows (libusb), also when a build configures again.
set(_vantro_pkg_config_dirs /usr/x86_64-w64-mingw32/lib/pkgconfig)
foreach(_prefix IN LISTS VANTRO_WINDOWS_PREFIXES)
  list(APPEND _vantro_pkg_config_dirs ${_prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" _vantro_pkg_config_dirs "${_vantro_pkg_config_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_vantro_pkg_config_dirs}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and programs built here run under wine64 (ctest, add_test with a target as command).
find_program(VANTRO_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VANTRO_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VANTRO_WINE64}")
endif()
