// Hexadecimal digits as the HEX reader, the device text of the USB library and the terminal
// program's addresses read them: 0-9, A-F and a-f, nothing else (no sign, no space).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace vantro {

// 0..15 for a hex digit, -1 for any other character.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// The value of one to eight hex digits; nothing for an empty text, a longer one or any other
// character.
constexpr std::optional<std::uint32_t> ParseHexDigits(std::string_view digits) {
  if (digits.empty() || digits.size() > 8)
    return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    const int digit = HexDigit(c);
    if (digit < 0)
      return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// An address as every message of the program shows it: "0x0800", "0x7FFF", "0x1FFFF".
inline std::string HexAddress(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%04llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace vantro
