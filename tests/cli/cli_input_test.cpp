// What vantro-cli takes from outside that could break its output or make it hang: bytes of any
// kind in its JSON, and a --wait that never ends.
#include <gtest/gtest.h>

#include "cli/json.h"
#include "tests/cli/cli_fixture.h"

namespace vantro::testing {
namespace {

// The rule behind the cases is one U+FFFD for each byte that belongs to no valid sequence, not one
// for each broken sequence: the three bytes of a surrogate give three, and the two left of a
// cut-off character give two.
TEST(JsonStringTest, IsValidUtf8WhateverBytesTheTextHolds) {
  const std::string replacement = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string text;
    std::string json;
  } cases[] = {
      {"ascii and escapes", "a\"b\\c\n\x01", "\"a\\\"b\\\\c\\n\\u0001\""},
      {"two, three and four bytes", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x94\x8C",
       "\"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x94\x8C\""},
      {"a byte that starts nothing", "x\xFFy", "\"x" + replacement + "y\""},
      {"a stray continuation byte", "\x80", "\"" + replacement + "\""},
      {"an overlong form", "\xC0\xAF", "\"" + replacement + replacement + "\""},
      {"a surrogate", "\xED\xA0\x80", "\"" + replacement + replacement + replacement + "\""},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80",
       "\"" + replacement + replacement + replacement + replacement + "\""},
      {"cut short at the end", "ok\xE2\x82", "\"ok" + replacement + replacement + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli::JsonString(c.text), c.json);
  }
}

class CliInputTest : public CliBusTest {};

TEST_F(CliInputTest, JsonOfAPathWithInvalidBytesIsUtf8) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows's names and command lines are UTF-16: no name of invalid UTF-8 "
                  "reaches the program there";
#endif
  AddDevice();
  // PathOf only builds the path and no such file is written, so the upload fails with status 4;
  // what matters is how the name appears in the JSON.
  const CliResult result = Run({"--json", "upload", PathOf("fw\xFF.hex")});
  EXPECT_EQ(result.status, 4);
  EXPECT_NE(result.out.find("fw\xEF\xBF\xBD.hex"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find('\xFF'), std::string::npos);
}

TEST_F(CliInputTest, WaitTakesOnlyAFiniteNumberOfSecondsWithinADay) {
  AddDevice();
  // 86401 is one second more than a day of 24 * 3600 = 86400, which the second loop accepts, so
  // the limit itself is allowed.
  for (const char* wait : {"nan", "inf", "-1", "86401", "1e9", "5s", ""}) {
    SCOPED_TRACE(wait);
    EXPECT_EQ(Run({"reset", "--wait", wait}).status, 2);
  }
  for (const char* wait : {"0", "0.5", "86400"}) {
    SCOPED_TRACE(wait);
    // Each accepted value gets a fresh device as the only one on the bus; without the clear,
    // AddDevice would put another beside those already reset.
    devices.clear();
    AddDevice();
    EXPECT_EQ(Run({"reset", "--wait", wait}).status, 0);
  }
}

}  // namespace
}  // namespace vantro::testing
