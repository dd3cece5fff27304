// Writes a test's input file; a write that fails ends the test set-up with an exception.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace vantro::testing {

inline std::string WriteTextFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file)
    throw std::runtime_error("cannot write " + path.string());
  return path.string();
}

}  // namespace vantro::testing
