// The names the durable-file layer makes, the same on every platform: the folder a file is in
// and a temporary file's name there.
#pragma once

#include <cstddef>
#include <filesystem>
#include <random>
#include <string>

#include "core/platform.h"

namespace vantro::durable {

inline std::string FolderOf(const std::string& path) {
  const std::filesystem::path parent = platform::PathOf(path).parent_path();
  return parent.empty() ? std::string(".") : platform::NameOf(parent);
}

// A short random name, so that the temporary file fits wherever the target's name fits.
inline std::string TemporaryName() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string name = ".vantro-";
  for (int i = 0; i < 10; ++i)
    name.push_back(kLetters[pick(random)]);
  return name;
}

}  // namespace vantro::durable
