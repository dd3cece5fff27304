// What vantro-cli says to a command line it cannot run: the word it stumbled on and the
// closest known command or option, the help on request, and --target in the spellings a
// datasheet uses.
#include <gtest/gtest.h>

#include "cli/help_formatter.h"
#include "cli/usage_errors.h"
#include "tests/cli/cli_fixture.h"

namespace vantro::testing {
namespace {

class CliMistakesTest : public CliBusTest {};

TEST_F(CliMistakesTest, NamesTheMistakeAndTheClosestName) {
  // The file exists, so the command line is the only thing wrong in the cases that name it.
  const std::string firmware = WriteFile("firmware.hex", ":00000001FF\n");
  // The whole of standard error is compared. The closing hint depends on how far the line was
  // understood: once the command is known it points to that command's help, otherwise to the
  // general help.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string err;
  } cases[] = {
      {"misspelt command",
       {"uplaod", firmware},
       "vantro-cli: unknown command 'uplaod'; did you mean 'upload'? See vantro-cli --help.\n"},
      {"misspelt command after an option",
       {"-q", "veriyf", firmware},
       "vantro-cli: unknown command 'veriyf'; did you mean 'verify'? See vantro-cli --help.\n"},
      {"nothing close",
       {"flash", firmware},
       "vantro-cli: unknown command 'flash'. See vantro-cli --help.\n"},
      {"misspelt option of the command",
       {"--tagret", "4455", "upload", firmware},
       "vantro-cli: unknown option '--tagret'; did you mean '--target'? See vantro-cli help "
       "upload.\n"},
      {"misspelt option with its value",
       {"upload", firmware, "--tagret=4455"},
       "vantro-cli: unknown option '--tagret'; did you mean '--target'? See vantro-cli help "
       "upload.\n"},
      {"misspelt common option",
       {"list", "--jsno"},
       "vantro-cli: unknown option '--jsno'; did you mean '--json'? See vantro-cli help list.\n"},
      {"option far from any",
       {"erase", "--frobnicate"},
       "vantro-cli: unknown option '--frobnicate'. See vantro-cli help erase.\n"},
      {"missing argument",
       {"upload"},
       "vantro-cli: upload needs FILE. See vantro-cli help upload.\n"},
      {"missing argument of read",
       {"read"},
       "vantro-cli: read needs OUT. See vantro-cli help read.\n"},
      {"one argument too many",
       {"verify", firmware, "other.hex"},
       "vantro-cli: verify takes no argument 'other.hex'. See vantro-cli help verify.\n"},
      {"options but no command",
       {"--quiet"},
       "vantro-cli: a command is needed (list, detect, upload, ...). See vantro-cli --help.\n"},
      {"help of a misspelt command",
       {"help", "raed"},
       "vantro-cli: unknown command 'raed'; did you mean 'read'? See vantro-cli --help.\n"},
  };
  AddDevice();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult result = Run(c.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  // One device stays on the bus through all the runs, so this covers every case at once.
  EXPECT_TRUE(NoPacketSent());
}

TEST_F(CliMistakesTest, UsageErrorsAreOneJsonObjectWhereverJsonStands) {
  AddDevice();
  // The switch has to take effect even when it stands behind the word that fails, as in "uplaod
  // --json", where the command is already unknown before --json is reached.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--json", "uplaod"},
        {"uplaod", "--json"},
        {"upload", "--json"},
        {"--json", "upload", "x.hex", "--tagret", "4550"}}) {
    // Reads the second word without a check, so every list here needs at least two.
    SCOPED_TRACE(arguments.front() + " " + arguments[1]);
    const CliResult result = Run(arguments);
    EXPECT_EQ(result.status, 2);
    const Lines lines = result.OutLines();
    // Fatal, since lines[0] is read next; one line also means that nothing else was written beside
    // the object.
    ASSERT_EQ(lines.size(), 1u) << result.out;
    const auto object = ParseFlatJsonObject(lines[0]);
    ASSERT_TRUE(object) << lines[0];
    // The reader keeps raw text and strips the quotes of strings, so the number 2 and the string
    // "2" look alike here; isString would tell them apart.
    EXPECT_EQ(object->values.at("status"), "2");
    EXPECT_EQ(object->values.at("result"), "failed");
    EXPECT_EQ(object->values.at("warnings"), "[]");
    EXPECT_NE(object->values.at("message").find("See vantro-cli"), std::string::npos);
  }
  // In JSON the message comes without the "vantro-cli: " that starts the same text on standard
  // error.
  const CliResult result = Run({"--json", "uplaod"});
  EXPECT_EQ(ParseFlatJsonObject(result.OutLines().at(0))->values.at("message"),
            "unknown command 'uplaod'; did you mean 'upload'? See vantro-cli --help.");
}

TEST_F(CliMistakesTest, HelpOnRequestAndWithoutArguments) {
  const CliResult top = Run({"help"});
  EXPECT_EQ(top.status, 0);
  // rfind with position 0 tries only the very start of the text, so a result of 0 means "begins
  // with".
  EXPECT_EQ(top.out.rfind("vantro-cli flashes application firmware", 0), 0u) << top.out;
  EXPECT_NE(top.out.find("Usage: vantro-cli [OPTIONS] COMMAND\n"), std::string::npos);
  EXPECT_NE(top.out.find("\nCommands:\n  help "), std::string::npos);
  // Both ways of asking must give the same text to the letter, as must the two for a single
  // command below.
  EXPECT_EQ(Run({"--help"}).out, top.out);

  const CliResult upload = Run({"help", "upload"});
  EXPECT_EQ(upload.status, 0);
  EXPECT_EQ(upload.out.rfind("load the HEX file, erase and write the application area, verify, "
                             "sign\nUsage: vantro-cli upload [OPTIONS] FILE\n",
                             0),
            0u)
      << upload.out;
  EXPECT_EQ(Run({"upload", "--help"}).out, upload.out);

  // No arguments at all: the help, as a usage error, on standard error.
  const CliResult none = Run({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  // The text is the one that help writes, only the stream and the status differ, so a script that
  // expects output does not take the help for it.
  EXPECT_EQ(none.err, top.out);

  for (const char* version : {"-V", "--version"}) {
    const CliResult result = Run({version});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind("vantro-cli ", 0), 0u) << result.out;
  }
}

TEST_F(CliMistakesTest, HelpFitsEightyColumnsAndSaysExclusionsInWords) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"help"}, {"help", "upload"}, {"help", "read"}}) {
    const CliResult result = Run(arguments);
    for (const std::string& line : result.OutLines())
      EXPECT_LE(line.size(), cli::kHelpWidth) << line;
    // Exclusions have to read as words, like the "not with --all" looked for below, so these
    // labels must not appear in any of the three helps.
    EXPECT_EQ(result.out.find("Excludes"), std::string::npos);
    EXPECT_EQ(result.out.find("Needs"), std::string::npos);
    EXPECT_EQ(result.out.find("TEXT"), std::string::npos);
  }
  const std::string help = Run({"help"}).out;
  EXPECT_NE(help.find("  -d,--device PLACE           the device at this bus place"),
            std::string::npos);
  EXPECT_NE(help.find("not with --all\n"), std::string::npos);
  EXPECT_NE(help.find("  -q,--quiet   "), std::string::npos);
  // A long name has its text on the next line, where help2man still finds it.
  EXPECT_NE(help.find("  --emulated [=4550|4455][:app][,...]\n                              use "
                      "an emulated device"),
            std::string::npos);
}

TEST(WrapTextTest, BreaksAtSpacesWithinTheWidth) {
  // The second argument indents the lines after the first, the third is the width. "aaa bbb" takes
  // 7 of the 8 columns; with " ccc" it would take 11, so ccc moves to the next line behind two
  // blanks.
  EXPECT_EQ(cli::WrapText("aaa bbb ccc", 2, 8), "aaa bbb\n  ccc");
  // The last argument is the column where the first line already stands. From column 4, aaa ends
  // at 7 and bbb no longer fits, though "aaa bbb" alone would fit in 8.
  EXPECT_EQ(cli::WrapText("aaa bbb", 4, 8, 4), "aaa\n    bbb");
  // A word longer than the line stands alone, and nothing is lost.
  EXPECT_EQ(cli::WrapText("a verylongword b", 0, 6), "a\nverylongword\nb");
}

TEST(ClosestNameTest, WithinTwoEditsIncludingASwap) {
  const std::vector<std::string> names = {"upload", "verify", "read", "reset", "list"};
  // A swap of neighbours counts as one edit, so "uplaod" is one away from "upload".
  EXPECT_EQ(cli::ClosestName("uplaod", names), "upload");
  // "rest" is also within two edits of "read" (s to a, t to d), but "reset" needs just one
  // inserted letter, and the nearest name wins.
  EXPECT_EQ(cli::ClosestName("rest", names), "reset");
  // Here y and i are not neighbours, so this is two replacements: the farthest a name may be and
  // still be suggested.
  EXPECT_EQ(cli::ClosestName("veryfi", names), "verify");
  EXPECT_EQ(cli::ClosestName("xyz", names), std::nullopt);
  // Without the swap as an edit of its own this would be 2.
  EXPECT_EQ(cli::EditDistance("ab", "ba"), 1u);
  EXPECT_EQ(cli::EditDistance("", "abc"), 3u);
}

TEST_F(CliMistakesTest, TargetTakesTheChipsNameInAnyCase) {
  // 4550 and 2550 name one flash size, 4455 and 2455 the other, so two emulated chips serve for
  // all four names.
  const struct {
    const char* spelling;
    Chip chip;  // the chip of this flash size
    Chip other;
  } spellings[] = {
      {"4550", Chip::Pic18F4550, Chip::Pic18F4455},
      {"18F2550", Chip::Pic18F4550, Chip::Pic18F4455},
      {"pic18f4550", Chip::Pic18F4550, Chip::Pic18F4455},
      {"PIC18F2550", Chip::Pic18F4550, Chip::Pic18F4455},
      {"Pic18F4455", Chip::Pic18F4455, Chip::Pic18F4550},
      {"18f2455", Chip::Pic18F4455, Chip::Pic18F4550},
      {"2455", Chip::Pic18F4455, Chip::Pic18F4550},
  };
  for (const auto& s : spellings) {
    SCOPED_TRACE(s.spelling);
    // Cleared before each device is added, so that the run meets one chip only and its status
    // speaks for that chip.
    devices.clear();
    AddDevice(s.chip);
    EXPECT_EQ(Run({"erase", "--target", s.spelling}).status, 0);
    // The spelling was taken as that size: the chip of the other size refuses it.
    devices.clear();
    AddDevice(s.other);
    // Status 1, not 2: the spelling itself was accepted, and the run failed only on the chip it
    // met.
    EXPECT_EQ(Run({"erase", "--target", s.spelling}).status, 1);
  }
  // Near misses on each part of the name: another number, the prefix without a number, a digit too
  // many, PIC without 18F, and a letter behind a good name. The message must quote the word as
  // typed.
  for (const char* wrong : {"4620", "PIC18F", "18F45500", "PIC4550", "pic18f4550x", ""}) {
    SCOPED_TRACE(wrong);
    const CliResult result = Run({"erase", "--target", wrong});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("--target takes 4550, 2550, 4455 or 2455 (also as 18F4550 or "
                              "PIC18F4550), not \"" +
                              std::string(wrong) + "\""),
              std::string::npos)
        << result.err;
  }
}

}  // namespace
}  // namespace vantro::testing
