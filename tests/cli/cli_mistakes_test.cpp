// What vantro-cli says to a command line it cannot run: the word it stumbled on and the
// closest known command or option, the help on request, and --target in the spellings a
// datasheet uses.
#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "cli/help_formatter.h"
#include "cli/usage_errors.h"
#include "tests/cli/cli_fixture.h"

namespace vantro::testing {
namespace {

// Runs whole command lines through the fixture's Run and checks what a user or a script gets back:
// the exit status, standard output and standard error. Devices added to the fixture stay on the
// bus for later runs of the same test, so a test that needs another chip clears them first. A
// usage error must end with status 2, help on request with 0. The tests outside the fixture call
// the number parsers, the text wrapping and the name matching directly, without a device.
class CliMistakesTest : public CliBusTest {};

// Each case is a command line that must be refused. In the address cases, digits without 0x can be
// read two ways, so the message offers both: 2048 keeps its digits as 0x2048 or is converted to
// 0x0800, and 4095 becomes 0x4095 or 0x0FFF. 0800-0FFF holds letters, cannot be decimal, and so
// gets one suggestion.
TEST_F(CliMistakesTest, NamesTheMistakeAndTheClosestName) {
  // An end-of-file record alone: no data bytes, address 0000, type 01, checksum FF. That is valid
  // Intel HEX, and no case gets as far as needing data. One expected message contains this path,
  // so the file comes before the table.
  const std::string firmware = WriteFile("firmware.hex", ":00000001FF\n");
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    // All of standard error with its final newline, compared as a whole, so a change of wording in
    // the program needs the same change here.
    std::string err;
  } cases[] = {
      {"misspelt command",
       {"uplaod", firmware},
       "vantro-cli: unknown command 'uplaod'; did you mean 'upload'? See vantro-cli --help.\n"},
      {"misspelt command after an option",
       {"-q", "veriyf", firmware},
       "vantro-cli: unknown command 'veriyf'; did you mean 'verify'? See vantro-cli --help.\n"},
      {"nothing close",
       {"burn", firmware},
       "vantro-cli: unknown command 'burn'. See vantro-cli --help.\n"},
      // Other flashers' names for upload.
      {"flash",
       {"flash", firmware},
       "vantro-cli: unknown command 'flash'; did you mean 'upload'? See vantro-cli help "
       "upload.\n"},
      {"write after an option",
       {"-q", "write", firmware},
       "vantro-cli: unknown command 'write'; did you mean 'upload'? See vantro-cli help "
       "upload.\n"},
      {"program",
       {"program", firmware, "--reset"},
       "vantro-cli: unknown command 'program'; did you mean 'upload'? See vantro-cli help "
       "upload.\n"},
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
      // A command's option before the command: where it belongs, with its value.
      {"option of the command before it",
       {"--read-size", "16", "upload", firmware},
       "vantro-cli: --read-size is an option of upload, verify and read (also under watch); "
       "write it after the command: vantro-cli upload --read-size 16 ... See vantro-cli help "
       "upload.\n"},
      {"flag of the command before it",
       {"-q", "--reset", "upload", firmware},
       "vantro-cli: --reset is an option of upload (also under watch); write it after the "
       "command: vantro-cli upload --reset ... See vantro-cli help upload.\n"},
      {"option of watch's command between watch and it",
       {"watch", "--read-size=16", "verify", firmware},
       "vantro-cli: --read-size is an option of upload, verify and read (also under watch); "
       "write it after the command: vantro-cli watch verify --read-size=16 ... See vantro-cli "
       "help watch.\n"},
      {"option of watch before watch",
       {"--count", "5", "watch", "upload", firmware},
       "vantro-cli: --count is an option of watch; write it after the command: vantro-cli watch "
       "--count 5 ... See vantro-cli help watch.\n"},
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
      // A value outside its choices or its range: what the option takes, in words.
      {"unknown target",
       {"upload", firmware, "--target", "4551"},
       "vantro-cli: --target takes 4550, 2550, 4455 or 2455 (also as 18F4550 or PIC18F4550), "
       "not \"4551\". See vantro-cli help upload.\n"},
      {"read size",
       {"verify", firmware, "--read-size", "17"},
       "vantro-cli: --read-size takes 16 or 59, not \"17\". See vantro-cli help verify.\n"},
      {"format",
       {"read", "out.dat", "--format", "elf"},
       "vantro-cli: --format takes bin or hex, not \"elf\". See vantro-cli help read.\n"},
      {"progress",
       {"--progress", "always", "detect"},
       "vantro-cli: --progress takes auto, bar, lines or none, not \"always\". See vantro-cli "
       "help detect.\n"},
      {"retry above its range",
       {"upload", firmware, "--retry", "101"},
       "vantro-cli: --retry takes 0 to 100, not \"101\". See vantro-cli help upload.\n"},
      {"retry no number",
       {"upload", firmware, "--retry", "two"},
       "vantro-cli: --retry takes 0 to 100, not \"two\". See vantro-cli help upload.\n"},
      {"wait",
       {"reset", "--wait", "-1"},
       "vantro-cli: --wait takes a number of seconds from 0 to 86400, not \"-1\". See "
       "vantro-cli help reset.\n"},
      {"emulated",
       {"--emulated=4620", "detect"},
       "vantro-cli: --emulated takes 4550 or 4455, each with :app, several separated by commas, "
       "not \"4620\". See vantro-cli help detect.\n"},
      // Options given twice, without their value, together with one they exclude or without one
      // they need.
      {"given twice",
       {"--emulated", "--emulated-state", "a", "--emulated-state", "b", "detect"},
       "vantro-cli: --emulated-state is given more than once; give it once. See vantro-cli help "
       "detect.\n"},
      {"no value",
       {"upload", firmware, "--target"},
       "vantro-cli: --target needs a value (CHIP). See vantro-cli help upload.\n"},
      {"excluded",
       {"upload", firmware, "--write-all", "--only-used"},
       "vantro-cli: --write-all and --only-used do not go together. See vantro-cli help "
       "upload.\n"},
      {"needed",
       {"--real-time", "detect"},
       "vantro-cli: --real-time needs --emulated. See vantro-cli help detect.\n"},
      {"a flag with a value",
       {"--quiet=maybe", "detect"},
       "vantro-cli: --quiet does not take \"maybe\". See vantro-cli help detect.\n"},
      // Addresses are written 0x: plain digits show both readings.
      {"range in plain digits",
       {"read", "out.hex", "--range", "2048-4095"},
       "vantro-cli: --range 2048-4095: write addresses with 0x: 0x2048-0x4095 or 0x0800-0x0FFF "
       "(decimal). See vantro-cli help read.\n"},
      {"range with one 0x",
       {"read", "out.hex", "--range", "0x0800-4095"},
       "vantro-cli: --range 0x0800-4095: write addresses with 0x: 0x0800-0x4095 or "
       "0x0800-0x0FFF (decimal). See vantro-cli help read.\n"},
      {"range in hexadecimal digits without 0x",
       {"read", "out.hex", "--range", "0800-0FFF"},
       "vantro-cli: --range 0800-0FFF: write addresses with 0x: 0x0800-0x0FFF. See vantro-cli "
       "help read.\n"},
      {"range beyond the flash",
       {"read", "out.hex", "--range", "0x0800-0x8000"},
       "vantro-cli: --range takes FIRST-LAST, two addresses from 0x0000 to 0x7FFF, the first not "
       "above the last (e.g. 0x0800-0x0FFF), not \"0x0800-0x8000\". See vantro-cli help read.\n"},
      {"range backwards",
       {"read", "out.hex", "--range", "0x0FFF-0x0800"},
       "vantro-cli: --range takes FIRST-LAST, two addresses from 0x0000 to 0x7FFF, the first not "
       "above the last (e.g. 0x0800-0x0FFF), not \"0x0FFF-0x0800\". See vantro-cli help read.\n"},
      {"address in plain digits",
       {"upload", "app.bin", "--address", "1000"},
       "vantro-cli: --address 1000: write addresses with 0x: 0x1000 or 0x03E8 (decimal). See "
       "vantro-cli help upload.\n"},
      {"address beyond the flash",
       {"verify", "app.bin", "--address", "0x8000"},
       "vantro-cli: --address takes a flash address from 0x0000 to 0x7FFF, not \"0x8000\". See "
       "vantro-cli help verify.\n"},
      {"serial address in plain digits",
       {"upload", firmware, "--serial", "32752:1000"},
       "vantro-cli: --serial 32752:1000: write addresses with 0x: 0x32752:1000 or 0x7FF0:1000 "
       "(decimal). See vantro-cli help upload.\n"},
      {"serial address of verify in plain digits",
       {"verify", firmware, "--serial", "2048"},
       "vantro-cli: --serial 2048: write addresses with 0x: 0x2048 or 0x0800 (decimal). See "
       "vantro-cli help verify.\n"},
      {"serial outside the area",
       {"upload", firmware, "--serial", "0x0400"},
       "vantro-cli: --serial: the address 0x0400 lies outside the application area "
       "0x0800..0x7FFF. See vantro-cli help upload.\n"},
      {"serial file without serial",
       {"upload", firmware, "--serial-file", "serial.txt"},
       "vantro-cli: --serial-file needs --serial ADDR[:START[:STEP]]. See vantro-cli help "
       "upload.\n"},
      {"address of a HEX file",
       {"upload", firmware, "--address", "0x1000"},
       "vantro-cli: --address places a raw binary; " + firmware +
           " is read as Intel HEX, whose records carry their addresses (a binary: --format bin). "
           "See vantro-cli help upload.\n"},
      // The station: its commands, its counts.
      {"watch without its command",
       {"watch"},
       "vantro-cli: watch needs a command: upload, verify or read, or --job FILE. See vantro-cli "
       "help watch.\n"},
      {"watch with a command it does not run",
       {"watch", "detect"},
       "vantro-cli: watch runs upload, verify or read, not 'detect'. See vantro-cli help "
       "watch.\n"},
      {"watch count 0",
       {"watch", "upload", firmware, "--count", "0"},
       "vantro-cli: --count takes 1 to 1000000, not \"0\". See vantro-cli help watch.\n"},
      {"watch without the file",
       {"watch", "verify"},
       "vantro-cli: watch verify needs FILE. See vantro-cli help watch.\n"},
      {"all and device",
       {"--all", "--device", "emu-1", "detect"},
       "vantro-cli: --device and --all do not go together. See vantro-cli help detect.\n"},
  };
  // One device serves the whole table. A command line accepted by mistake would have a chip to
  // talk to, and the packet check after the loop would notice it.
  AddDevice();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult result = Run(c.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  // Checked once at the end: the device has stood there through all the cases, so a packet from
  // any of them fails the test.
  EXPECT_TRUE(NoPacketSent());
}

// In the list that starts with uplaod the mistake comes before --json, so the choice of JSON must
// not depend on the earlier words having been understood. The error then goes to standard output
// as the object.
TEST_F(CliMistakesTest, UsageErrorsAreOneJsonObjectWhereverJsonStands) {
  AddDevice();
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--json", "uplaod"},
        {"uplaod", "--json"},
        {"upload", "--json"},
        {"--json", "upload", "x.hex", "--tagret", "4550"}}) {
    SCOPED_TRACE(arguments.front() + " " + arguments[1]);
    const CliResult result = Run(arguments);
    EXPECT_EQ(result.status, 2);
    const Lines lines = result.OutLines();
    ASSERT_EQ(lines.size(), 1u) << result.out;
    const auto object = ParseFlatJsonObject(lines[0]);
    ASSERT_TRUE(object) << lines[0];
    // The values are compared as text: the number as "2", the empty array as "[]". The call to
    // at() throws on a missing key, so a member left out of the object fails the test too.
    EXPECT_EQ(object->values.at("status"), "2");
    EXPECT_EQ(object->values.at("result"), "failed");
    EXPECT_EQ(object->values.at("warnings"), "[]");
    EXPECT_NE(object->values.at("message").find("See vantro-cli"), std::string::npos);
  }
  const CliResult result = Run({"--json", "uplaod"});
  EXPECT_EQ(ParseFlatJsonObject(result.OutLines().at(0))->values.at("message"),
            "unknown command 'uplaod'; did you mean 'upload'? See vantro-cli --help.");
}

TEST_F(CliMistakesTest, HelpOnRequestAndWithoutArguments) {
  const CliResult top = Run({"help"});
  EXPECT_EQ(top.status, 0);
  // A search with rfind from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(top.out.rfind("vantro-cli flashes application firmware", 0), 0u) << top.out;
  EXPECT_NE(top.out.find("Usage: vantro-cli [OPTIONS] COMMAND\n"), std::string::npos);
  EXPECT_NE(top.out.find("\nCommands:\n  help "), std::string::npos);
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
  // A script whose arguments came out empty must not see success, hence 2 and not 0.
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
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
    // Excludes, Needs and TEXT are what CLI11's own formatter prints for exclusions, dependencies
    // and string values. Finding one means that an option got past the wording of this program's
    // help.
    EXPECT_EQ(result.out.find("Excludes"), std::string::npos);
    EXPECT_EQ(result.out.find("Needs"), std::string::npos);
    EXPECT_EQ(result.out.find("TEXT"), std::string::npos);
  }
  const std::string help = Run({"help"}).out;
  // The name and its value take 19 columns here, 2 + 11 + 1 + 5, and 11 spaces bring the
  // description to column 30. The entry for --emulated further down is 37 columns long, past that
  // point, so its description moves to a line of its own, indented by the same 30.
  EXPECT_NE(help.find("  -d,--device PLACE           the device at this bus place"),
            std::string::npos);
  EXPECT_NE(help.find("not with --all\n"), std::string::npos);
  EXPECT_NE(help.find("  -q,--quiet   "), std::string::npos);
  // A long name has its text on the next line, where help2man still finds it.
  EXPECT_NE(help.find("  --emulated [=4550|4455][:app][,...]\n                              use "
                      "an emulated device"),
            std::string::npos);
}

TEST_F(CliMistakesTest, HelpShowsTheValuesWithoutTheParsersMarks) {
  const std::string upload = Run({"help", "upload"}).out;
  EXPECT_NE(upload.find("\n  --read-size 16|59    "), std::string::npos) << upload;
  EXPECT_NE(upload.find("\n  --retry N (0 to 100)    "), std::string::npos) << upload;
  EXPECT_NE(upload.find("\n  --format bin|hex    "), std::string::npos) << upload;
  const std::string watch = Run({"help", "watch"}).out;
  EXPECT_NE(watch.find("\n  --count N    "), std::string::npos) << watch;
  EXPECT_NE(watch.find("\nCommands:\n  upload "), std::string::npos) << watch;
  for (const std::string& help : {upload, watch, Run({"help", "read"}).out, Run({"help"}).out}) {
    // These are pieces of CLI11's own notation for checks and types: a set begins with :{, a range
    // reads like in [0 - 100], and a type is added as :INT. One of them in a page means that an
    // option shows its check instead of a readable value.
    for (const char* mark : {":{", ":INT", ":POSITIVE", ":NONNEGATIVE", "in [", "Subcommands"})
      EXPECT_EQ(help.find(mark), std::string::npos) << mark << "\n" << help;
  }
}

// Counts, numbers and times: decimal (leading zeros too), or hexadecimal with 0x.
TEST(CommandLineNumbersTest, CountsAreDecimalOrHexadecimalWithItsPrefix) {
  // The second case guards against octal: 010 must be 10, where C's base detection would give 8.
  // The last one leaves out --wait and expects 5.0, the value that stands when the option is not
  // given. A wait may have a fraction, a retry count is a whole number.
  const struct {
    std::vector<std::string> arguments;
    int retry;
    double wait;
  } cases[] = {
      {{"--retry", "10", "--wait", "2.5"}, 10, 2.5},
      {{"--retry", "010", "--wait", "010"}, 10, 10.0},
      {{"--retry", "0x10", "--wait", "0x10"}, 16, 16.0},
      {{"--retry=0X0a"}, 10, 5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
    // A new parser and a new CommandLine for each case, since parsing writes into the CommandLine
    // and a value left from the case before could hide an option that was not taken.
    CLI::App app;
    cli::CommandLine line;
    cli::AddSerialOptions(app, line, true);
    cli::AddWaitOption(app, line);
    // CLI11 takes a vector of arguments from its back, so it wants them in reverse order and
    // without the program name: --retry 10 --wait 2.5 is passed as 2.5, --wait, 10, --retry.
    std::vector<std::string> reversed(c.arguments.rbegin(), c.arguments.rend());
    ASSERT_NO_THROW(app.parse(reversed));
    EXPECT_EQ(line.retry, c.retry);
    EXPECT_EQ(line.waitSeconds, c.wait);
  }
  EXPECT_EQ(cli::ParseNumber("1000000"), 1000000u);
  EXPECT_EQ(cli::ParseNumber("0xFFFFFFFF"), 0xFFFFFFFFu);
  // The whole text must be a number: no sign, no spaces, no exponent, nothing behind the digits.
  // The C function strtoul would take " 1", "+1" and the 12 of "12a"; here each gives nullopt, as
  // do a lone 0x and the empty text.
  for (const char* wrong : {"", "0x", "-1", "+1", "1e3", " 1", "1 ", "0b101", "12a"})
    EXPECT_EQ(cli::ParseNumber(wrong), std::nullopt) << wrong;
  // Addresses need their 0x; the limit is the largest chip's last flash address.
  EXPECT_EQ(cli::ParseFlashAddress("0x7FFF"), 0x7FFFu);
  EXPECT_EQ(cli::ParseFlashAddress("0X0800"), 0x0800u);
  EXPECT_EQ(cli::ParseFlashAddress("0x8000"), std::nullopt);
  EXPECT_EQ(cli::ParseFlashAddress("2048"), std::nullopt);
  EXPECT_EQ(cli::ParseFlashAddress("0x"), std::nullopt);
}

TEST(WrapTextTest, BreaksAtSpacesWithinTheWidth) {
  // "aaa bbb" has 7 characters and fits in 8; with " ccc" it would have 11. The break replaces the
  // space, and the indent of 2 goes before the continuation, not before the first line.
  EXPECT_EQ(cli::WrapText("aaa bbb ccc", 2, 8), "aaa bbb\n  ccc");
  // The last argument counts as columns already taken on the first line: 4 + 7 is 11, over the
  // width of 8, while 4 + 3 fits. The call above, without it, keeps the same two words together.
  EXPECT_EQ(cli::WrapText("aaa bbb", 4, 8, 4), "aaa\n    bbb");
  // A word longer than the line stands alone, and nothing is lost.
  EXPECT_EQ(cli::WrapText("a verylongword b", 0, 6), "a\nverylongword\nb");
}

TEST(ClosestNameTest, WithinTwoEditsIncludingASwap) {
  const std::vector<std::string> names = {"upload", "verify", "read", "reset", "list"};
  // The a and the o have changed places, which is one edit, because swapped neighbours count once.
  EXPECT_EQ(cli::ClosestName("uplaod", names), "upload");
  // The nearest name wins, not the first one close enough: rest is two edits from read, which
  // stands earlier in the list, and one from reset.
  EXPECT_EQ(cli::ClosestName("rest", names), "reset");
  // The y and the i are not neighbours, so this takes two replacements, the most that still
  // counts.
  EXPECT_EQ(cli::ClosestName("veryfi", names), "verify");
  EXPECT_EQ(cli::ClosestName("xyz", names), std::nullopt);
  // Plain Levenshtein distance would give 2 here.
  EXPECT_EQ(cli::EditDistance("ab", "ba"), 1u);
  EXPECT_EQ(cli::EditDistance("", "abc"), 3u);
}

// Each spelling is tried on a chip of its size and on one of the other. The first run alone would
// also pass if --target were ignored; the refusal in the second shows that it was read, and read
// as the right size.
TEST_F(CliMistakesTest, TargetTakesTheChipsNameInAnyCase) {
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
    // Leaves one chip on the bus, so that the status comes from this one and not from the chip of
    // the spelling before.
    devices.clear();
    AddDevice(s.chip);
    EXPECT_EQ(Run({"erase", "--target", s.spelling}).status, 0);
    // The spelling was taken as that size: the chip of the other size refuses it.
    devices.clear();
    AddDevice(s.other);
    // Status 1 and not 2: the command line is right, but the device does not match it.
    EXPECT_EQ(Run({"erase", "--target", s.spelling}).status, 1);
  }
  // Near misses: another chip's number, a prefix without a number, a digit too many, PIC without
  // 18F, a letter behind, and nothing at all. The empty text is still a given value, so it is
  // refused as "" and not treated as if --target were absent.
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
