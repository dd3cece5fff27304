// The runtime failures carry the messages that the exception box shows; the checked helpers
// raise them at the right bounds; LogError and LogInfo form their lines.
#include "core/runtime_failure.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>

#include "core/log.h"
#include "tests/support/recording_messages.h"

namespace vantro {
namespace {

// Codes 7, 32 and 103 stand for those without a text of their own: their message is "E/A-Fehler"
// and the number. code() must still return the number for both groups.
TEST(RuntimeFailureTest, MessagesAreTheRuntimeTexts) {
  EXPECT_STREQ(RangeCheckFailure().what(), "Fehler bei Bereichsprüfung");
  EXPECT_STREQ(IntegerOverflowFailure().what(), "Integerüberlauf");
  const std::pair<int, const char*> cases[] = {
      {2, "Datei nicht gefunden"},
      {3, "Ungültiger Dateiname"},
      {4, "Zu viele geöffnete Dateien"},
      {5, "Dateizugriff verweigert"},
      {100, "Versuch hinter dem Dateiende zu lesen"},
      {101, "Zu wenig Speicherplatz"},
      {106, "Ungültige numerische Eingabe"},
      {7, "E/A-Fehler 7"},
      {32, "E/A-Fehler 32"},
      {103, "E/A-Fehler 103"},
  };
  for (const auto& [code, message] : cases) {
    const InputOutputFailure failure(code);
    EXPECT_STREQ(failure.what(), message);
    EXPECT_EQ(failure.code(), code);
  }
}

// Index 2 is the last of three cells, so 3 is the first one past the end. The index is signed, and
// -1 must fail as well.
TEST(RuntimeFailureTest, CheckedAccessThrowsOutsideTheArray) {
  std::array<int, 3> cells{1, 2, 3};
  EXPECT_EQ(CheckedAt(cells, 2), 3);
  EXPECT_THROW(CheckedAt(cells, 3), RangeCheckFailure);
  EXPECT_THROW(CheckedAt(cells, -1), RangeCheckFailure);
}

// 0x7FFF * 0x10000 is 0x7FFF0000 and still fits a signed 32-bit int; 0x8000 * 0x10000 would be
// 0x80000000, one above INT_MAX.
TEST(RuntimeFailureTest, CheckedArithmeticThrowsOnOverflow) {
  EXPECT_EQ(CheckedMultiply(0x7FFF, 0x10000), 0x7FFF0000);
  EXPECT_THROW(CheckedMultiply(0x8000, 0x10000), IntegerOverflowFailure);
  EXPECT_EQ(CheckedAdd(INT_MAX - 1, 1), INT_MAX);
  EXPECT_THROW(CheckedAdd(INT_MAX, 1), IntegerOverflowFailure);
}

// The prefix "## " ends in a space and goes before the text unchanged: an empty text still gives a
// line, and one that begins with a space shows two.
TEST(LogTest, ErrorLinesGetThePrefixAndDiagnosticsStayOutOfTheLog) {
  testing::RecordingMessages window;
  LogError(window, "");
  LogError(window, " NO device detected!");
  LogInfo(window, "USB Error :100");
  EXPECT_EQ(window.log, (std::vector<std::string>{"## ", "##  NO device detected!"}));
  EXPECT_EQ(window.diagnostics, std::vector<std::string>{"USB Error :100"});
}

}  // namespace
}  // namespace vantro
