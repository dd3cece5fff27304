// vantro-station's command line: --count's values and refusals, in the words the program says.
#include "ui/station_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantro {
namespace {

// Runs each row through ParseStationCommandLine, which gives back either a StationCommandLine or
// the error text, and compares the count or the words accordingly. The help text is then checked
// against the same option.
TEST(StationCommandLineTest, CountTakesOneToAMillionBoardsAndSaysWhyNot) {
  struct Case {
    std::vector<std::string> arguments;
    // Empty when the line sets no count, as in the first row; refused rows leave it empty too, but
    // there it is not compared.
    std::optional<std::size_t> count;
    std::string error;  // "" when the line is taken
  };
  // Both spellings, "--count N" and "--count=N", are covered, and 0x10 is read as 16. The rows
  // 1000000 and 1000001 sit on either side of the upper limit, and the long run of nines exceeds
  // 64 bits yet gets the same refusal.
  const std::vector<Case> cases = {
      {{"--start", "job.vantro-job"}, std::nullopt, ""},
      {{"--count", "2", "job.vantro-job"}, 2, ""},
      {{"--count=0x10"}, 16, ""},
      {{"--count=1000000"}, 1000000, ""},
      {{"--count", "0"}, std::nullopt, R"(--count takes 1 to 1000000, not "0")"},
      {{"--count=1000001"}, std::nullopt, R"(--count takes 1 to 1000000, not "1000001")"},
      {{"--count", "99999999999999999999999"},
       std::nullopt,
       R"(--count takes 1 to 1000000, not "99999999999999999999999")"},
      {{"--count", "two"}, std::nullopt, R"(--count takes 1 to 1000000, not "two")"},
      {{"--count=-1"}, std::nullopt, R"(--count takes 1 to 1000000, not "-1")"},
      {{"--count=0x"}, std::nullopt, R"(--count takes 1 to 1000000, not "0x")"},
      {{"--count"}, std::nullopt, "--count needs a value (the number of good boards)"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(testing::PrintToString(each.arguments));
    const auto parsed = ParseStationCommandLine(each.arguments);
    if (each.error.empty()) {
      // The streamed std::get is evaluated only when the assertion fails, which is when the
      // variant holds the error text.
      ASSERT_TRUE(std::holds_alternative<StationCommandLine>(parsed))
          << std::get<std::string>(parsed);
      EXPECT_EQ(std::get<StationCommandLine>(parsed).count, each.count);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      EXPECT_EQ(std::get<std::string>(parsed), each.error);
    }
  }
  const std::string help = StationHelp();
  EXPECT_EQ(help.substr(0, help.find('\n')),
            "Usage: vantro-station [--emulated[=CHIPS]] [--emulated-fault FAULT]... [--start] "
            "[--count N] [JOB]");
  // The search text includes the line breaks and indentation, so rewrapping this help entry fails
  // the test.
  EXPECT_NE(help.find("  --count N            start no further board once N have passed (with "
                      "those in\n"
                      "                       progress), and close the window when they are "
                      "done\n"),
            std::string::npos)
      << help;
}

}  // namespace
}  // namespace vantro
