/*
 * Checks how Intel HEX text is turned into a device image, along with the log lines, status panel
 * and load flag that go with it. Tables of small HEX texts drive three parameterised tests, one
 * for each way a load can end: normally, with a thrown runtime failure, or at a record whose
 * checksum is wrong. Each text goes through LoadFile from a temporary file and again through
 * LoadHexText from memory, with its own state, image and message recorder, and the two runs are
 * held to the same outcome. The remaining tests cover the digit and file name helpers, files that
 * cannot be opened or read, line ends at the buffer boundary, state carried between loads, and the
 * line about code that does not fit.
 */
#include "image/hex_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>

#include "core/runtime_failure.h"
#include "hex_test_support.h"
#include "tests/support/recording_messages.h"

namespace vantro {
namespace {

using testing::Data;
using testing::DescriptorsOpenOn;
using testing::ExpectBytes;
using testing::FilledCells;
using testing::kEnd;
using testing::Linear;
using testing::Lines;
using testing::Pattern;
using testing::Rec;
using testing::RecordingMessages;
using testing::Segment;
using testing::TempDir;
using Cells = std::map<std::uint32_t, std::uint32_t>;
using Log = std::vector<std::string>;

// These texts are compared character for character with what the reader writes, so a change of
// wording there has to be repeated here.
constexpr const char* kLoadError = "!! file load ERROR !!";
constexpr const char* kFlashWarning = "## code don't fits into FLASH";
constexpr const char* kEepromWarning = "## data don't fits into EEPROM";
constexpr const char* kConfigLine = "-- HEX-file contains Config-data";

// Builds the log of a load that ends normally. The kilobytes are the highest flash address divided
// by 1024, rounded down, plus one: 0x17FF gives 6 and 0x8000 gives 33. Without flash data the
// highest address stays 0, so the smallest value is 1. The EEPROM figure is the offset of the
// highest EEPROM byte plus one, and 0 when there is none.
Log Summary(int kilobytes, int eepromBytes, const Log& extra = {}) {
  Log lines{"-- HEX-file loaded", "-- " + std::to_string(kilobytes) + " k FLASH needed",
            "-- " + std::to_string(eepromBytes) + " Byte EEPROM needed"};
  // Warnings and the config line stand between the three fixed lines and the empty line that
  // closes the summary.
  lines.insert(lines.end(), extra.begin(), extra.end());
  lines.push_back("");
  return lines;
}

// The record with its checksum off by one.
std::string BadSum(std::string record) {
  // Only the low checksum digit changes, and it wraps without a carry: 39 becomes 3A, and 3F
  // becomes 30. The record must be in upper case and end with its checksum, or some other
  // character would be altered.
  char& last = record.back();
  last = last == 'F' ? '0' : (last == '9' ? 'A' : static_cast<char>(last + 1));
  return record;
}

// Gives LoadHexText the same bytes that the file holds, with line ends and any 0x1A byte kept as
// they are.
std::vector<std::uint8_t> Bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// An image as the program starts with it: every cell 0, so that a load that skipped the
// erase would show.
std::unique_ptr<TPIC> ZeroedImage() {
  auto image = std::make_unique<TPIC>();
  image->Flash.fill(0);
  image->Eeprom.fill(0);
  image->Id.fill(0);
  image->Config.fill(0);
  // All blocks start out marked as used, so a load that only added marks and never cleared old
  // ones would fail the comparison of the block sets.
  image->usedBlocks.set();
  return image;
}

// 48 is the answer for any character that is no hex digit; it lies outside 0 to 15, so it cannot
// be mistaken for a digit. The table takes the neighbours of the digit ranges, such as '/' and ':'
// around 0 to 9 and '@' and 'G' around A to F, where a wrong comparison would show first.
TEST(HexDigitValue, GivesTheDigitValueOr48) {
  const std::vector<std::pair<char, int>> table{
      {'0', 0},  {'9', 9},   {'A', 10},  {'F', 15},    {'a', 10}, {'f', 15},
      {'G', 48}, {'g', 48},  {'/', 48},  {':', 48},    {'@', 48}, {'`', 48},
      {' ', 48}, {'\r', 48}, {'\n', 48}, {'\x1A', 48}, {'\0', 48}};
  for (const auto& [c, value] : table) {
    EXPECT_EQ(HexDigitValue(static_cast<std::uint8_t>(c)), value) << "character " << int(c);
  }
  // A byte above 0x7F must not be taken for a digit either; 0xEF is the first byte of a UTF-8 byte
  // order mark.
  EXPECT_EQ(HexDigitValue(0xEF), 48);
}

// A path that ends in a slash has an empty file name part. LoadFile puts this part into its log
// line, while its notice carries the whole path.
TEST(FileNamePart, DropsTheDirectory) {
  EXPECT_EQ(FileNamePart("/home/user/fw/app.hex"), "app.hex");
  EXPECT_EQ(FileNamePart("app.hex"), "app.hex");
  EXPECT_EQ(FileNamePart("dir/"), "");
}

// ---------------------------------------------------------------------------------------
// Loads that end normally: the log, the filled cells, the status panel, the flag.

struct LoadCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores, as GoogleTest demands.
  std::string name;
  std::string text;
  Log log;
  // The full set of cells the load may fill, by device address. A byte the reader should drop is
  // left out here, so storing it anywhere fails the test.
  Cells cells;
};

// GoogleTest calls this to print the parameter, so a failing case shows its name and not a dump of
// the struct's bytes.
void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

// Each case pairs a text with the complete log and the complete set of filled cells. Where two
// neighbouring cases share most of their data, the case is pushed as a copy and then altered for
// the next one, so cells added for the first remain expected in the second.
std::vector<LoadCase> LoadCases() {
  std::vector<LoadCase> cases;
  {
    LoadCase c{"SixKFlashSixteenBytesEepromAndConfig", "", Summary(6, 16, {kConfigLine}), {}};
    std::vector<std::string> records{Linear(0)};
    // 256 records of 16 bytes fill 0x0800 to 0x17FF. The highest address 0x17FF is 6143, and 6143
    // / 1024 + 1 gives the 6 k in the summary.
    for (std::uint32_t a = 0x0800; a < 0x1800; a += 16) {
      records.push_back(Data(static_cast<std::uint16_t>(a), Pattern(a, 16)));
      ExpectBytes(c.cells, a, Pattern(a, 16));
    }
    records.push_back(Linear(0x00F0));
    records.push_back(Data(0, Pattern(0xF00000, 16)));
    ExpectBytes(c.cells, 0xF00000, Pattern(0xF00000, 16));
    records.push_back(Linear(0x0030));
    // 14 bytes end at 0x30000D, the last configuration address that is stored; a fifteenth would
    // be dropped.
    records.push_back(Data(0, Pattern(0x300000, 14)));
    ExpectBytes(c.cells, 0x300000, Pattern(0x300000, 14));
    records.push_back(kEnd);
    c.text = Lines(records);
    cases.push_back(c);
  }
  {
    LoadCase c{
        "FlashUpTo7FFFFits", Lines({Data(0x7FF0, Pattern(0x7FF0, 16)), kEnd}), Summary(32, 0), {}};
    ExpectBytes(c.cells, 0x7FF0, Pattern(0x7FF0, 16));
    cases.push_back(c);
    c.name = "FlashAt8000DoesNotFit";
    // One byte at 0x8000 raises the need from 32 k to 33 k and brings the warning. The warning
    // does not stop the byte from being stored, hence the added cell.
    c.text = Lines({Data(0x7FF0, Pattern(0x7FF0, 16)), Data(0x8000, {0x01}), kEnd});
    c.log = Summary(33, 0, {kFlashWarning});
    c.cells[0x8000] = 0x01;
    cases.push_back(c);
  }
  {
    // The 16 bytes from offset 0xF0 end at 0xFF, which makes exactly 256 EEPROM bytes. The next
    // case adds offset 0x100 and so needs 257.
    LoadCase c{"EepromUpTo256Fits",
               Lines({Linear(0xF0), Data(0x00F0, Pattern(0xF000F0, 16)), kEnd}),
               Summary(1, 256),
               {}};
    ExpectBytes(c.cells, 0xF000F0, Pattern(0xF000F0, 16));
    cases.push_back(c);
    c.name = "EepromAt257DoesNotFit";
    c.text = Lines({Linear(0xF0), Data(0x00F0, Pattern(0xF000F0, 16)), Data(0x0100, {0}), kEnd});
    c.log = Summary(1, 257, {kEepromWarning});
    c.cells[0xF00100] = 0x00;
    cases.push_back(c);
  }
  // The file has its config data before its EEPROM data, yet the summary keeps its own order:
  // flash warning, EEPROM warning, config line.
  cases.push_back(
      {"WarningsAndConfigLineInOrder",
       Lines({Data(0x8000, {1}), Linear(0x30), Data(0, {2}), Linear(0xF0), Data(0x100, {3}), kEnd}),
       Summary(33, 257, {kFlashWarning, kEepromWarning, kConfigLine}),
       {{0x8000, 1}, {0x300000, 2}, {0xF00100, 3}}});
  cases.push_back({"EndRecordOnly", Lines({kEnd}), Summary(1, 0), {}});
  {
    std::string text = Lines({Data(0x10, {0xDE, 0xAD, 0xBE, 0xEF}), kEnd});
    // The lambda takes an unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    cases.push_back({"LowerCaseDigits",
                     text,
                     Summary(1, 0),
                     {{0x10, 0xDE}, {0x11, 0xAD}, {0x12, 0xBE}, {0x13, 0xEF}}});
  }
  {
    // The first character of a record is skipped without being compared with a colon. The end of
    // the file and the 0x1A byte are the exceptions, as the failure table shows.
    std::string first = Data(0x20, {0x42});
    std::string last = kEnd;
    first[0] = 'X';
    last[0] = ';';
    cases.push_back({"AnyRecordMark", Lines({first, last}), Summary(1, 0), {{0x20, 0x42}}});
  }
  // Start addresses (types 3 and 5) are skipped without a word; any other type is reported.
  cases.push_back({"OtherRecordTypesReportedAndSkipped",
                   Lines({Rec(3, 0, {0, 0, 0x12, 0x34}), Rec(5, 0, {0, 0, 0x08, 0x00}),
                          Rec(0xFF, 0, {}), Rec(8, 0x1008, {0x44, 0x44}), Data(0x30, {7}), kEnd}),
                   [] {
                     // Type lines are written while the records are read, so they come ahead of
                     // the summary, in file order. The data record behind the odd types must still
                     // be loaded.
                     Log log{"## error in HEX-file, type: 255", "## error in HEX-file, type: 8"};
                     const Log summary = Summary(1, 0);
                     log.insert(log.end(), summary.begin(), summary.end());
                     return log;
                   }(),
                   {{0x30, 7}}});
  cases.push_back(
      {"ZeroByteCountStoresNothing", Lines({Data(0x100, {}), kEnd}), Summary(1, 0), {}});
  // Before the end record the empty line would already be a range failure, so a normal end shows
  // that reading stops at the end record.
  cases.push_back({"NothingBehindTheEndRecordIsRead",
                   Lines({Data(0, {9}), kEnd, "", "garbage", ":0G"}) + ":",
                   Summary(1, 0),
                   {{0, 9}}});
  // Whatever follows the checksum is passed over up to the line end. A 0x1A byte in that text
  // still ends the input; the failure table has that case.
  cases.push_back({"TextBehindTheChecksumIsSkipped",
                   Lines({Data(0, {9}) + "  trailing words", kEnd + " x"}),
                   Summary(1, 0),
                   {{0, 9}}});
  cases.push_back(
      {"EndOfFileByteAfterTheEndRecord", Lines({kEnd}) + "\x1A" + "junk", Summary(1, 0), {}});
  // The same two records with each kind of line end. Their 24 bytes reach 0x0817, which is 2071,
  // and 2071 / 1024 + 1 gives 3 k.
  for (const auto& [name, eol] : std::vector<std::pair<std::string, std::string>>{
           {"LfOnlyLines", "\n"}, {"CrOnlyLines", "\r"}, {"CrLfLines", "\r\n"}}) {
    LoadCase c{
        name,
        Lines({Data(0x0800, Pattern(0x800, 16)), Data(0x0810, Pattern(0x810, 8)), kEnd}, eol),
        Summary(3, 0),
        {}};
    ExpectBytes(c.cells, 0x800, Pattern(0x800, 24));
    cases.push_back(c);
  }
  {
    // Linear address 1 puts the record at 0x1FFF8. Eight bytes reach 0x1FFFF, the last flash
    // address that is stored; the other eight, from 0x20000 on, are dropped and do not move the
    // highest address, so the need stays at 128 k.
    LoadCase c{"RunFromFFF8UnderLinear1StopsAtTheFlashEnd",
               Lines({Linear(1), Data(0xFFF8, Pattern(0, 16)), kEnd}),
               Summary(128, 0, {kFlashWarning}),
               {}};
    ExpectBytes(c.cells, 0x1FFF8, std::vector<std::uint8_t>(Pattern(0, 8)));
    cases.push_back(c);
  }
  {
    // The record starts at 0x2FFFF8, which belongs to no area, so its first eight bytes are
    // dropped. The ninth lands on 0x300000: the area is decided for each byte, not once for a
    // record.
    LoadCase c{"RunFromFFF8UnderLinear2FReachesConfig",
               Lines({Linear(0x2F), Data(0xFFF8, Pattern(0, 16)), kEnd}),
               Summary(1, 0, {kConfigLine}),
               {}};
    const auto bytes = Pattern(0, 16);
    ExpectBytes(c.cells, 0x300000, std::vector<std::uint8_t>(bytes.begin() + 8, bytes.end()));
    cases.push_back(c);
  }
  {
    // The offset is not cut to 16 bits within a record: the bytes run on from 0xFFFF to 0x10000
    // and end at 0x10007, which needs 65 k. A wrap would have put the last eight at address 0.
    LoadCase c{"RunFromFFF8UnderLinear0DoesNotWrap",
               Lines({Data(0xFFF8, Pattern(0xFFF8, 16)), kEnd}),
               Summary(65, 0, {kFlashWarning}),
               {}};
    ExpectBytes(c.cells, 0xFFF8, Pattern(0xFFF8, 16));
    cases.push_back(c);
  }
  // 0x1000 * 16 + 0x0010 is 0x10010.
  cases.push_back({"SegmentAddressTimes16",
                   Lines({Segment(0x1000), Data(0x0010, {0xAB}), kEnd}),
                   Summary(65, 0, {kFlashWarning}),
                   {{0x10010, 0xAB}}});
  // 0x10000 from the linear record, 0x10000 from the segment record and the offset 0x10 make
  // 0x20010. That is past the flash area, so nothing is stored; if one record replaced the other,
  // the byte would appear at 0x10010.
  cases.push_back({"SegmentAndLinearAddressesAdd",
                   Lines({Linear(1), Segment(0x1000), Data(0x0010, {0xAB}), kEnd}),
                   Summary(1, 0),
                   {}});
  // Each kind of extended address keeps its own last value: linear 0x20 replaces 0x30 and segment
  // 0 replaces 0x10, which leaves 0x200000 + 1.
  cases.push_back(
      {"LastExtendedAddressRecordHolds",
       Lines({Linear(0x30), Linear(0x20), Segment(0x10), Segment(0), Data(1, {5}), kEnd}),
       Summary(1, 0),
       {{0x200001, 5}}});
  // Each area gets a byte on its last address and one just behind it. The odd values 1, 3, 5 and 7
  // are on the last addresses and stay; the even ones, at 0x20000, 0x200008, 0x30000E and
  // 0xF00400, are dropped.
  cases.push_back({"BothBoundsOfTheAddressMap",
                   Lines({Linear(1), Data(0xFFFF, {1}), Linear(2), Data(0, {2}), Linear(0x20),
                          Data(7, {3}), Data(8, {4}), Linear(0x30), Data(0xD, {5, 6}), Linear(0xF0),
                          Data(0x3FF, {7, 8}), kEnd}),
                   Summary(128, 1024, {kFlashWarning, kEepromWarning, kConfigLine}),
                   {{0x1FFFF, 1}, {0x200007, 3}, {0x30000D, 5}, {0xF003FF, 7}}});
  // A 0xFF byte raises the highest address like any other: 0x7000 is 28 * 1024, so 29 k are
  // needed, and the cell counts as filled.
  cases.push_back({"MarksFollowAddressesNotValues",
                   Lines({Data(0x7000, {0xFF}), kEnd}),
                   Summary(29, 0),
                   {{0x7000, 0xFF}}});
  // ID bytes are stored, but they change neither the flash nor the EEPROM figure and bring no
  // config line.
  cases.push_back({"IdBytesMoveNoMark",
                   Lines({Linear(0x20), Data(0, {1, 2}), kEnd}),
                   Summary(1, 0),
                   {{0x200000, 1}, {0x200001, 2}}});
  // The linear record gives 0x0001 and the segment record 0x0001, so the address is 0x10000 + 0x10
  // + 0x10 = 0x10020. The surplus bytes do not enter the address, though they do count for the
  // checksum.
  cases.push_back({"ExtendedAddressRecordWithMoreBytesTakesTheFirstTwo",
                   Lines({Rec(4, 0, {0x00, 0x01, 0x99}), Rec(2, 0, {0x00, 0x01, 0x77, 0x66}),
                          Data(0x10, {0xAB}), kEnd}),
                   Summary(65, 0, {kFlashWarning}),
                   {{0x10020, 0xAB}}});
  // An address of 0x80000000 is a failure only once a data byte needs it. With no data bytes the
  // record passes, and the next linear record puts the address back to 0.
  cases.push_back({"LinearAddress8000WithoutDataBytesIsHarmless",
                   Lines({Linear(0x8000), Data(0, {}), Linear(0), Data(0, {1}), kEnd}),
                   Summary(1, 0),
                   {{0, 1}}});
  // The 16 bytes end at 0x7FFFFFFF, the largest signed 32-bit value. They belong to no area and
  // are dropped without a failure; one address further the load would fail.
  cases.push_back({"LinearAddress7FFFBelowTheLimitIsDropped",
                   Lines({Linear(0x7FFF), Data(0xFFF0, Pattern(0, 16)), kEnd}),
                   Summary(1, 0),
                   {}});
  return cases;
}

class LoadsNormally : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadsNormally, FromAFileAndFromMemory) {
  const LoadCase& c = GetParam();
  TempDir dir;
  HexFileState state;
  state.HexFileName = dir.Write("firmware.hex", c.text);
  state.HighestFlashAddress = 0x1234;  // left from an earlier load
  auto image = ZeroedImage();
  RecordingMessages window;
  // An error text from before must be gone after a good load, so the panel starts with one.
  window.status[kLoadErrorPanel] = kLoadError;

  LoadFile(state, *image, window);

  // The log must match as a whole, so a surplus or misplaced line fails as well.
  EXPECT_EQ(window.log, c.log);
  EXPECT_EQ(FilledCells(*image), c.cells);
  // Every block the file set a byte in is used, 0xFF included, and no other.
  EXPECT_EQ(image->usedBlocks, testing::BlocksOfFilledFlash(*image));
  EXPECT_TRUE(state.FileLoaded);
  EXPECT_EQ(window.status[kLoadErrorPanel], "");
  // Clearing the panel is the last thing a good load reports, after the summary.
  EXPECT_EQ(window.events.back(), "status1:");
  EXPECT_TRUE(window.notices.empty());
  EXPECT_EQ(DescriptorsOpenOn(state.HexFileName), 0);

  HexFileState memoryState;
  auto memoryImage = ZeroedImage();
  RecordingMessages memoryWindow;
  const auto text = Bytes(c.text);
  LoadHexText(text, memoryState, *memoryImage, memoryWindow);
  // The events cover log, status and notices in one sequence. This window started with an empty
  // panel, yet the events are equal, so the panel is written whatever it held.
  EXPECT_EQ(memoryWindow.events, window.events);
  EXPECT_EQ(FilledCells(*memoryImage), c.cells);
  EXPECT_EQ(memoryImage->usedBlocks, image->usedBlocks);
  EXPECT_TRUE(memoryState.FileLoaded);
  EXPECT_EQ(memoryState.HighestFlashAddress, state.HighestFlashAddress);
  EXPECT_EQ(memoryState.HighestEepromAddress, state.HighestEepromAddress);
  EXPECT_EQ(memoryState.ConfigDataFound, state.ConfigDataFound);
}

INSTANTIATE_TEST_SUITE_P(Reader, LoadsNormally, ::testing::ValuesIn(LoadCases()),
                         [](const auto& test) { return test.param.name; });

// ---------------------------------------------------------------------------------------
// Loads that end with a runtime failure: what state they leave.

enum class Failure { Range, Overflow };

// A text whose load throws. The cells list what was stored before the failing byte, since nothing
// is rolled back.
struct FailureCase {
  std::string name;
  std::string text;
  Failure failure;
  Log log;  // the lines written before the failure
  Cells cells;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

// Each text breaks at a known point, and the two leading bytes show that earlier data stays in the
// image.
std::vector<FailureCase> FailureCases() {
  const std::string partial = Data(0, {0x11, 0x22});  // two bytes that land before the failure
  const Cells partialCells{{0, 0x11}, {1, 0x22}};
  // Range failures come from a character that is no hex digit and from input that ends before the
  // end record. Data bytes are stored as they are read, so with a bad checksum digit the record's
  // 0x33 is already in its cell. Linear addresses from 0x8000 on give an overflow as soon as a
  // data byte follows, before its digits are read. If the sum only reaches 0x80000000 through the
  // offset or the segment address, as in 0x7FFF0000 + 0xFFF8 + 8, it is a range failure.
  std::vector<FailureCase> cases{
      {"NoEndRecord", Lines({partial}), Failure::Range, {}, partialCells},
      {"NoEndRecordLfOnly",
       Lines({partial, Data(2, {0x33})}, "\n"),
       Failure::Range,
       {},
       {{0, 0x11}, {1, 0x22}, {2, 0x33}}},
      {"EndOfFileByteBeforeTheEndRecord",
       Lines({partial}) + "\x1A" + Lines({kEnd}),
       Failure::Range,
       {},
       partialCells},
      // The file ends at a 0x1A byte: reading stays there, wherever the byte stands.
      {"EndOfFileByteAsRecordMark",
       Lines({partial}) + "\x1A" + Lines({kEnd.substr(1)}),
       Failure::Range,
       {},
       partialCells},
      {"EndOfFileByteInSkippedText",
       Lines({partial + " \x1A", kEnd}),
       Failure::Range,
       {},
       partialCells},
      {"EmptyLine", Lines({partial, "", kEnd}), Failure::Range, {}, partialCells},
      {"ByteOrderMark", "\xEF\xBB\xBF" + Lines({partial, kEnd}), Failure::Range, {}, {}},
      {"BlankBeforeTheRecordMark", Lines({partial, " " + kEnd}), Failure::Range, {}, partialCells},
      {"NonHexInByteCount",
       Lines({partial, ":0G00000000", kEnd}),
       Failure::Range,
       {},
       partialCells},
      {"NonHexInAddress",
       Lines({partial, ":01000G0000FF", kEnd}),
       Failure::Range,
       {},
       partialCells},
      {"NonHexInType", Lines({partial, ":010000g000FF", kEnd}), Failure::Range, {}, partialCells},
      {"NonHexInExtendedAddress", Lines({":02000004000GF9", kEnd}), Failure::Range, {}, {}},
      {"NonHexInChecksum",
       Lines({partial, ":0100100033Z0", kEnd}),
       Failure::Range,
       {},
       {{0, 0x11}, {1, 0x22}, {0x10, 0x33}}},
      {"MissingChecksum", Lines({":020000001122", kEnd}), Failure::Range, {}, partialCells},
      {"MissingChecksumOfTheEndRecord",
       Lines({partial, ":00000001"}),
       Failure::Range,
       {},
       partialCells},
      {"RecordCutShortByTheEndOfTheFile", ":0400000011", Failure::Range, {}, {{0, 0x11}}},
      {"TypeLineBeforeTheFailure",
       Lines({Rec(6, 0, {}), partial}),
       Failure::Range,
       {"## error in HEX-file, type: 6"},
       partialCells},
      {"LinearAddress8000",
       Lines({partial, Linear(0x8000), Data(0, {0x33}), kEnd}),
       Failure::Overflow,
       {},
       partialCells},
      {"LinearAddressFFFF",
       Lines({partial, Linear(0xFFFF), Data(0x10, {0x33}), kEnd}),
       Failure::Overflow,
       {},
       partialCells},
      {"OverflowComesBeforeTheFirstDataByteIsRead",
       Lines({partial, Linear(0x8000), ":01000000ZZ00", kEnd}),
       Failure::Overflow,
       {},
       partialCells},
      {"Address80000000ByTheRunOfARecord",
       Lines({partial, Linear(0x7FFF), Data(0xFFF8, Pattern(0, 16)), kEnd}),
       Failure::Range,
       {},
       partialCells},
      {"Address80000000ByTheSegmentAddress",
       Lines({partial, Linear(0x7FFF), Segment(0x1000), Data(0, {0x33}), kEnd}),
       Failure::Range,
       {},
       partialCells},
  };
  // A second character that is no hex digit no longer yields a byte, whatever the first.
  for (const std::string pair : {"7G", "0G", "DG", "G7", "7:", "7 ", "\r\n"}) {
    // The characters go into the name as numbers because ':' or a line end is not allowed there:
    // "7G" becomes DataPair_55_71. The record declares four data bytes; 0x11 and 0x22 are stored,
    // and the pair in third place fails, so 0x44 is never reached.
    cases.push_back({"DataPair_" + std::to_string(static_cast<unsigned char>(pair[0])) + "_" +
                         std::to_string(static_cast<unsigned char>(pair[1])),
                     Lines({":04000000"
                            "1122" +
                                pair + "4400",
                            kEnd}),
                     Failure::Range,
                     {},
                     partialCells});
  }
  return cases;
}

class EndsWithAFailure : public ::testing::TestWithParam<FailureCase> {};

// A thrown failure leaves the flag set and the panel as it was, unlike a checksum error, which
// clears the flag and writes the error text. FileLoaded alone therefore does not tell that the
// whole file was read.
TEST_P(EndsWithAFailure, LeavingTheImageFilledUpToTheFailingByte) {
  const FailureCase& c = GetParam();
  TempDir dir;
  HexFileState state;
  state.HexFileName = dir.Write("broken.hex", c.text);
  auto image = ZeroedImage();
  RecordingMessages window;
  window.status[kLoadErrorPanel] = "text of an earlier load";

  std::string message;
  // The two handlers tell the kinds of failure apart. Any other exception leaves the test body and
  // is reported by GoogleTest as a failure.
  try {
    LoadFile(state, *image, window);
    ADD_FAILURE() << "the load ended normally";
  } catch (const RangeCheckFailure& failure) {
    EXPECT_EQ(c.failure, Failure::Range);
    message = failure.what();
  } catch (const IntegerOverflowFailure& failure) {
    EXPECT_EQ(c.failure, Failure::Overflow);
    message = failure.what();
  }
  EXPECT_EQ(message,
            c.failure == Failure::Range ? "Fehler bei Bereichsprüfung" : "Integerüberlauf");
  EXPECT_EQ(window.log, c.log);
  EXPECT_EQ(FilledCells(*image), c.cells);
  EXPECT_TRUE(state.FileLoaded);
  EXPECT_EQ(window.status[kLoadErrorPanel], "text of an earlier load");
  // The file must be closed on the way out of the exception too.
  EXPECT_EQ(DescriptorsOpenOn(state.HexFileName), 0);

  HexFileState memoryState;
  auto memoryImage = ZeroedImage();
  RecordingMessages memoryWindow;
  const auto text = Bytes(c.text);
  // The type is a template-like argument of EXPECT_THROW and cannot be picked at run time, so each
  // kind has its own branch.
  if (c.failure == Failure::Range) {
    EXPECT_THROW(LoadHexText(text, memoryState, *memoryImage, memoryWindow), RangeCheckFailure);
  } else {
    EXPECT_THROW(LoadHexText(text, memoryState, *memoryImage, memoryWindow),
                 IntegerOverflowFailure);
  }
  EXPECT_EQ(memoryWindow.log, c.log);
  EXPECT_EQ(FilledCells(*memoryImage), c.cells);
}

INSTANTIATE_TEST_SUITE_P(Reader, EndsWithAFailure, ::testing::ValuesIn(FailureCases()),
                         [](const auto& test) { return test.param.name; });

// ---------------------------------------------------------------------------------------
// Records whose checksum is wrong: the load ends there and is marked failed.

struct ChecksumCase {
  std::string name;
  std::string text;
  // The whole log: a load that ends here writes no summary.
  Log log;  // including the checksum line
};

void PrintTo(const ChecksumCase& c, std::ostream* os) {
  *os << c.name;
}

// Line numbers in the expected messages start at 1 and count records of every type.
std::vector<ChecksumCase> ChecksumCases() {
  const std::string line1 = Data(0, {1});
  const std::string line2 = Data(0x10, {2, 3});
  const std::string errorLine = "## checksum error in HEX-file, line ";
  // In the record text the mark takes index 0, the count 1 and 2, the address 3 to 6 and the type
  // 7 and 8. Data starts at 9, so index 13 is the third data byte, the first that is not part of
  // the address.
  std::string longExtended = Rec(4, 0, {0x00, 0x01, 0x99});
  longExtended.replace(13, 2, "98");  // a byte beyond the address, covered by the checksum
  std::string shortCount = Data(0, {0x11, 0x22});
  // Index 2 is the low digit of the count. The record now reads as one byte 0x11 with checksum
  // 0x22, while the sum calls for 0xEE.
  shortCount[2] = '1';  // one data byte declared: the second is taken as the checksum
  // A checksum is tested before the type is judged: the bad record of type 6 gives only the
  // checksum line, no type line. In the flipped record, D4 is right for type 00, since the bytes
  // then add up to 0x200; with type 08 the sum is 0x208, so the record is caught.
  return {
      {"DataRecord", Lines({line1, BadSum(line2), kEnd}), {errorLine + "2"}},
      {"EndRecord", Lines({line1, line2, ":00000001FE"}), {errorLine + "3"}},
      {"SegmentRecord", Lines({BadSum(Segment(0x1000)), line1, kEnd}), {errorLine + "1"}},
      {"LinearRecord", Lines({line1, line2, BadSum(Linear(1)), kEnd}), {errorLine + "3"}},
      {"AllDeclaredBytesOfAnExtendedRecordCount", Lines({longExtended, kEnd}), {errorLine + "1"}},
      {"DataBytesDeclaredByTheCount", Lines({shortCount, kEnd}), {errorLine + "1"}},
      {"LfOnlyLinesCounted", Lines({line1, line2, BadSum(line1), kEnd}, "\n"), {errorLine + "3"}},
      {"CrOnlyLinesCounted", Lines({line1, line2, BadSum(line1), kEnd}, "\r"), {errorLine + "3"}},
      {"StartAddressRecord",
       Lines({line1, BadSum(Rec(5, 0, {0, 0, 8, 0})), kEnd}),
       {errorLine + "2"}},
      {"UnknownTypeRecord", Lines({BadSum(Rec(6, 0, {1, 2})), line1, kEnd}), {errorLine + "1"}},
      // A data record whose type byte lost a bit to corruption: its data must not be dropped
      // in silence as a record of an unknown type.
      {"DataRecordWithAFlippedTypeBit",
       Lines({line1, ":0408100844444444D4", kEnd}),
       {errorLine + "2"}},
      {"AfterAReportedTypeLine",
       Lines({Rec(6, 0, {}), BadSum(line1), kEnd}),
       {"## error in HEX-file, type: 6", errorLine + "2"}},
  };
}

class ChecksumError : public ::testing::TestWithParam<ChecksumCase> {};

// A wrong checksum is an ordinary end of the load, not an exception: LoadFile returns, and the
// caller learns of it through the flag, the panel and the log.
TEST_P(ChecksumError, EndsTheLoadMarkedFailed) {
  const ChecksumCase& c = GetParam();
  TempDir dir;
  HexFileState state;
  state.HexFileName = dir.Write("corrupt.hex", c.text);
  auto image = ZeroedImage();
  RecordingMessages window;

  LoadFile(state, *image, window);

  EXPECT_EQ(window.log, c.log);
  EXPECT_FALSE(state.FileLoaded);
  EXPECT_EQ(window.status[kLoadErrorPanel], kLoadError);
  // The panel text is the last event, so it comes after the checksum line in the log.
  EXPECT_EQ(window.events.back(), std::string("status1:") + kLoadError);
  EXPECT_EQ(DescriptorsOpenOn(state.HexFileName), 0);

  HexFileState memoryState;
  auto memoryImage = ZeroedImage();
  RecordingMessages memoryWindow;
  const auto text = Bytes(c.text);
  LoadHexText(text, memoryState, *memoryImage, memoryWindow);
  EXPECT_EQ(memoryWindow.events, window.events);
  EXPECT_FALSE(memoryState.FileLoaded);
}

INSTANTIATE_TEST_SUITE_P(Reader, ChecksumError, ::testing::ValuesIn(ChecksumCases()),
                         [](const auto& test) { return test.param.name; });

// ---------------------------------------------------------------------------------------
// LoadFile around the parse.

TEST(LoadFile, WithoutAFileNameDoesNothing) {
  // Both values of the flag are tried, because the call must leave it as it finds it and not set
  // it to a fixed value.
  for (const bool loaded : {false, true}) {
    HexFileState state;
    state.FileLoaded = loaded;
    auto image = ZeroedImage();
    RecordingMessages window;
    LoadFile(state, *image, window);
    EXPECT_TRUE(window.events.empty());
    EXPECT_EQ(state.FileLoaded, loaded);
    // Still the 0 it started with: the image is not erased when there is no file to load.
    EXPECT_EQ(image->Flash[0], 0u);
  }
}

TEST(LoadFile, AFileThatCannotBeOpenedIsReportedAndTheImageKept) {
#ifdef _WIN32
  GTEST_SKIP() << "its table holds a named pipe and device files (mkfifo, /dev/null): POSIX-only";
#else
  TempDir dir;
  const std::string plainFile = dir.Write("plain.hex", Lines({kEnd}));
  // A named pipe that nothing writes to, and a character device: neither may block the load.
  const std::string fifo = dir.PathOf("pipe.hex");
  // Opening a pipe for reading normally waits for a writer, so a plain open would hang the test
  // here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path :
       {dir.PathOf("missing.hex"), dir.PathOf("no-dir/missing.hex"), plainFile + "/missing.hex",
        dir.PathOf(""), fifo, std::string("/dev/null")}) {
    HexFileState state;
    state.HexFileName = path;
    state.FileLoaded = true;
    auto image = ZeroedImage();
    // A value of its own in one cell, next to the zeros elsewhere, shows that neither an erase nor
    // a write has touched the image.
    image->Flash[0x800] = 0x5A;
    RecordingMessages window;

    LoadFile(state, *image, window);

    // The order is fixed: panel, then the notice with the full path, then the log line with the
    // file name only.
    const Log expected{std::string("status1:") + kLoadError,
                       "notice:HEX-File  " + path + "  nicht gefunden",
                       "log:## HEX-file  " + FileNamePart(path) + " don't exists"};
    EXPECT_EQ(window.events, expected) << path;
    // The flag was set before the call, so a failed open has to clear it although the earlier
    // image is still there.
    EXPECT_FALSE(state.FileLoaded);
    EXPECT_EQ(image->Flash[0x800], 0x5Au);
    EXPECT_EQ(image->Flash[0], 0u);
  }
#endif
}

// OpenHexfile16 throws where LoadFile reports: the code and the text travel in the exception, and
// no message is written at this level.
TEST(OpenHexfile16, AnOpenFailureIsAnInputOutputFailureWithTheSystemsCode) {
#ifdef _WIN32
  GTEST_SKIP() << "its table holds a named pipe and device files (mkfifo, /dev/null): POSIX-only";
#else
  TempDir dir;
  const std::string plainFile = dir.Write("plain.hex", Lines({kEnd}));
  const std::string fifo = dir.PathOf("pipe.hex");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A path through a plain file gives code 3, not the 2 of a missing file. The pipe and the device
  // give the same code as a refused access; /dev/zero would deliver bytes without end if it were
  // read.
  const std::vector<std::tuple<std::string, int, std::string>> table{
      {dir.PathOf("missing.hex"), 2, "Datei nicht gefunden"},
      {plainFile + "/missing.hex", 3, "Ungültiger Dateiname"},
      {dir.PathOf(""), 5, "Dateizugriff verweigert"},
      {fifo, 5, "Dateizugriff verweigert"},
      {"/dev/zero", 5, "Dateizugriff verweigert"}};
  for (const auto& [path, code, message] : table) {
    HexFileState state;
    state.HexFileName = path;
    // Values of an earlier load, which must be reset even though the open fails.
    state.HighestFlashAddress = 99;
    state.HighestEepromAddress = 99;
    state.ConfigDataFound = true;
    auto image = ZeroedImage();
    RecordingMessages window;
    try {
      OpenHexfile16(state, *image, window);
      ADD_FAILURE() << path << " opened";
    } catch (const InputOutputFailure& failure) {
      EXPECT_EQ(failure.code(), code) << path;
      EXPECT_EQ(std::string(failure.what()), message);
    }
    EXPECT_EQ(state.HighestFlashAddress, 0);
    // The reset value is -1 and not 0 because offset 0 is a real EEPROM byte: -1 + 1 gives the 0
    // bytes of a load without EEPROM data.
    EXPECT_EQ(state.HighestEepromAddress, -1);
    EXPECT_FALSE(state.ConfigDataFound);
    EXPECT_TRUE(window.events.empty());
  }
#endif
}

TEST(LoadFile, AFailedReadIsAnInputOutputFailureAndClosesTheFile) {
  // Reading a process's own memory file from offset 0 fails with an I/O error.
  const std::string path = "/proc/self/mem";
  // The path exists only where a Linux-style /proc is mounted; elsewhere the test is skipped.
  if (!std::filesystem::exists(path))
    GTEST_SKIP() << "no " << path;
  HexFileState state;
  state.HexFileName = path;
  auto image = ZeroedImage();
  RecordingMessages window;
  try {
    LoadFile(state, *image, window);
    ADD_FAILURE() << "the load ended normally";
  } catch (const InputOutputFailure& failure) {
    EXPECT_EQ(failure.code(), 30);
    EXPECT_EQ(std::string(failure.what()), "E/A-Fehler 30");
  }
  // As with the other runtime failures, the flag stays set.
  EXPECT_TRUE(state.FileLoaded);
  EXPECT_TRUE(window.log.empty());
  // The image is erased after the open and before the first read. A failed read therefore costs
  // the old contents, whereas a failed open keeps them.
  EXPECT_EQ(image->Flash[0], kErasedFlashCell);
  EXPECT_EQ(DescriptorsOpenOn(path), 0);
}

TEST(LoadFile, LineEndsSplitAcrossTheReadBufferAreHonoured) {
  // The first line is padded behind its checksum so that its line end falls around the
  // 64 KiB mark, where the input refills its buffer.
  TempDir dir;
  const std::string first = Data(0, {0x11});
  for (const std::string eol : {"\r\n", "\r", "\n"}) {
    // lineEnd is the offset of the first line end character. At 65535 a CR is the last byte of the
    // first 64 KiB and its LF the first byte of the next; if that LF counted as a line of its own,
    // the load would fail as it does for an empty line.
    for (std::size_t lineEnd = 65533; lineEnd <= 65537; ++lineEnd) {
      const std::string text = first + std::string(lineEnd - first.size(), ' ') + eol +
                               Lines({Data(1, {0x22}), kEnd}, eol);
      HexFileState state;
      state.HexFileName = dir.Write("padded.hex", text);
      auto image = ZeroedImage();
      RecordingMessages window;
      LoadFile(state, *image, window);
      EXPECT_EQ(window.log, Summary(1, 0)) << lineEnd;
      EXPECT_EQ(FilledCells(*image), (Cells{{0, 0x11}, {1, 0x22}})) << lineEnd;
    }
  }
}

TEST(LoadFile, ANewLoadForgetsTheExtendedAddressesOfTheLastOne) {
  TempDir dir;
  HexFileState state;
  auto image = ZeroedImage();
  RecordingMessages window;
  // If the addresses were kept, the byte of the second file would land at 0x200000 + 0x10 and not
  // at 0.
  state.HexFileName = dir.Write("first.hex", Lines({Linear(0x20), Segment(1), kEnd}));
  LoadFile(state, *image, window);
  state.HexFileName = dir.Write("second.hex", Lines({Data(0, {0x44}), kEnd}));
  LoadFile(state, *image, window);
  // The image is shared by both loads, so this also shows the second one starting from an erased
  // image.
  EXPECT_EQ(FilledCells(*image), (Cells{{0, 0x44}}));
}

}  // namespace
}  // namespace vantro

namespace vantro {
namespace {

// The fit line follows the end of the target's area and the bytes that flash must hold: 0xFF
// beyond the end is what erased flash holds already, so it fits.
TEST(LoadFile, TheFitLineFollowsTheTargetsEndAndIgnoresErasedPadding) {
  using testing::Data;
  using testing::kEnd;
  using testing::Lines;
  struct Case {
    const char* name;
    std::string text;
    // The last address of the target's flash, itself still usable: data at 0x5FFF fits a limit of
    // 0x5FFF. Without a value no fit line is written at all.
    std::optional<std::uint32_t> limit;
    bool fitLine;
  };
  // The cases change one thing at a time: the same byte at 0x7000 against both limits, and the
  // same address 0x8000 with 0xFF, which fits, and with 0x00, which does not.
  const Case cases[] = {
      {"data at 0x7000 on the small chip", Lines({Data(0x7000, {0x12}), kEnd}), 0x5FFF, true},
      {"data at 0x5FFF on the small chip", Lines({Data(0x5FFF, {0x12}), kEnd}), 0x5FFF, false},
      {"data at 0x7000 on the large chip", Lines({Data(0x7000, {0x12}), kEnd}), 0x7FFF, false},
      {"0xFF padding beyond the end", Lines({Data(0x0800, {1}), Data(0x7FF0, {0xFF, 0xFF}), kEnd}),
       0x5FFF, false},
      {"padding above 0x7FFF", Lines({Data(0x8000, {0xFF}), kEnd}), 0x7FFF, false},
      {"data above 0x7FFF", Lines({Data(0x8000, {0x00}), kEnd}), 0x7FFF, true},
      {"no limit: the caller checks", Lines({Data(0x8000, {0x00}), kEnd}), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingMessages window;
    HexFileState state;
    state.fitLimit = c.limit;
    auto image = std::make_unique<TPIC>();
    const std::vector<std::uint8_t> text(c.text.begin(), c.text.end());
    LoadHexText(text, state, *image, window);
    // The line is only a warning, so the load must count as successful in every case, with or
    // without it.
    ASSERT_TRUE(state.FileLoaded);
    const bool written = std::find(window.log.begin(), window.log.end(),
                                   "## code don't fits into FLASH") != window.log.end();
    EXPECT_EQ(written, c.fitLine);
  }
}

}  // namespace
}  // namespace vantro
