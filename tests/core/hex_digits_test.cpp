// The one hex-digit parser: digits of either case and nothing else, not even what strtoul
// would skip or take (a space, a sign, a 0x).
#include "core/hex_digits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace vantro {
namespace {

struct HexCase {
  std::string_view text;
  std::optional<std::uint32_t> value;
};

TEST(ParseHexDigits, TakesOneToEightDigitsOfEitherCaseAndNothingElse) {
  const HexCase cases[] = {
      {"0", 0x0},
      {"7fFf", 0x7FFF},
      {"000800", 0x0800},
      {"FFFFFFFF", 0xFFFFFFFF},
      {"", std::nullopt},
      {"123456789", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"0x10", std::nullopt},
      {"7G", std::nullopt},
      {"g", std::nullopt},
      {"\xC6", std::nullopt},
  };
  for (const HexCase& c : cases)
    EXPECT_EQ(ParseHexDigits(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
}  // namespace vantro
