// A scratch file for what a program under test writes, gone once closed. msvcrt's tmpfile makes
// its files in the root of the drive under names that test programs running at once take from
// each other: on Windows the file is made below the folder for temporary files under a name of
// this process's own.
#pragma once

#include <cstdio>
#include <string>
#ifdef _WIN32
#include <process.h>

#include <atomic>
#include <filesystem>
#include <random>
#endif

namespace vantro::testing {

inline std::FILE* ScratchFile() {
#ifdef _WIN32
  static std::atomic<unsigned> counter{0};
  static const unsigned long long seed =
      std::random_device{}() ^ (static_cast<unsigned long long>(_getpid()) << 32);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path name =
        std::filesystem::temp_directory_path() /
        ("vantro-out-" + std::to_string(seed) + "-" + std::to_string(counter++));
    // x: never an existing file; T and D: kept in memory where it can be, deleted when closed.
    if (std::FILE* file = std::fopen(name.string().c_str(), "w+bxTD"))
      return file;
  }
  return nullptr;
#else
  return std::tmpfile();
#endif
}

// Everything written to a scratch file so far, from its start.
inline std::string ScratchText(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    text.append(buffer, n);
  return text;
}

}  // namespace vantro::testing
