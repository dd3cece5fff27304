/*
 * Judges a file and an address by their text alone: no file is opened, and an address that does
 * not parse comes back as nullopt.
 */
#include "cli/file_format.h"

#include <algorithm>
#include <cctype>

namespace vantro::cli {

bool IsBinaryFile(const std::string& file, const std::string& format) {
  if (!format.empty())
    return format == "bin";
  // substr below counts back from the end, so a shorter name must leave here first.
  if (file.size() < 4)
    return false;
  std::string extension = file.substr(file.size() - 4);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".bin";
}

std::optional<std::uint32_t> ParseFlashAddress(const std::string& text) {
  std::string digits = text;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits = digits.substr(2);
    base = 16;
  }
  const char* allowed = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
  // With six digits at most and no sign or space, std::stoul can neither throw nor skip anything.
  // A bare "0x" stays decimal and fails on its x.
  if (digits.empty() || digits.size() > 6 || digits.find_first_not_of(allowed) != std::string::npos)
    return std::nullopt;
  const unsigned long value = std::stoul(digits, nullptr, base);
  if (value > 0x7FFF)
    return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace vantro::cli
