// Broken HEX files: the terminal names the file as given, the line, the column where it matters
// and the cause in English; the window's texts for the same files (the exception box's German
// message, the log lines, status panel 1) stay as they are.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime_failure.h"
#include "image/hex_reader.h"
#include "tests/cli/cli_fixture.h"
#include "tests/support/recording_window.h"

namespace vantro::testing {
namespace {

// One record with its checksum, without its line end.
std::string Rec(std::uint8_t type, std::uint16_t address, const std::vector<std::uint8_t>& data) {
  // The checksum is taken over the count, both address bytes, the type and the data, so they are
  // gathered in one vector first. The count is a single byte: more than 255 data bytes would be
  // cut to a wrong count.
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(data.size()),
                                  static_cast<std::uint8_t>(address >> 8),
                                  static_cast<std::uint8_t>(address), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (const std::uint8_t b : bytes)
    sum += b;
  // The checksum brings the sum of the whole record to 0 modulo 256. Data(0x0800, {1}) sums to
  // 0x01 + 0x08 + 0x01 = 0x0A and so ends in F6. A sum whose low byte is 0 gives 0x100, which the
  // cast turns into 00.
  bytes.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
  std::string text = ":";
  for (const std::uint8_t b : bytes) {
    // Two digits and the terminating zero. The leading zero of %02X matters: each byte takes
    // exactly two columns, and the columns in BrokenFiles() are counted on that.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", b);
    text += pair;
  }
  return text;
}
std::string Data(std::uint16_t address, const std::vector<std::uint8_t>& data) {
  return Rec(0, address, data);
}
// The page is the upper half of a 32-bit address, high byte first; the record's own address field
// stays 0. Linear(0x7FFF) puts the data after it at 0x7FFF0000.
std::string Linear(std::uint16_t page) {
  return Rec(4, 0, {static_cast<std::uint8_t>(page >> 8), static_cast<std::uint8_t>(page)});
}
// A segment counts in steps of 16 bytes, so Segment(0x1000) stands for an offset of 0x10000. After
// Linear(0x7FFF) that makes 0x7FFF0000 + 0x10000 = 0x80000000, the address in the
// AddressBeyondTheChip row.
std::string Segment(std::uint16_t segment) {
  return Rec(2, 0, {static_cast<std::uint8_t>(segment >> 8), static_cast<std::uint8_t>(segment)});
}
const std::string kEnd = ":00000001FF";

// The records, each with its line end.
std::string Text(const std::vector<std::string>& records, const std::string& eol = "\n") {
  // An empty string among the records becomes a line with nothing but its line end, which is how
  // the EmptyLine rows are made, once with "\n" and once with "\r\n".
  std::string text;
  for (const std::string& record : records)
    text += record + eol;
  return text;
}

// Good data records, for the lines in front of a broken one.
std::vector<std::string> GoodRecords(int count) {
  std::vector<std::string> records;
  // One record fills one line, so a broken record after GoodRecords(n) stands on line n + 1. The
  // addresses rise by 16 without a gap: 40 records run from 0x0800 to 0x0A70.
  for (int i = 0; i < count; ++i) {
    const auto address = static_cast<std::uint16_t>(0x0800 + 16 * i);
    records.push_back(Data(address, PatternBytes(16, address)));
  }
  return records;
}

std::string Join(std::vector<std::string> records, const std::vector<std::string>& more) {
  records.insert(records.end(), more.begin(), more.end());
  return Text(records);
}

// One row of the table: a file's text, and what both the terminal and the window must make of it.
// The name also becomes part of the test's name.
struct BrokenFile {
  std::string name;
  std::string text;
  std::string terminal;          // after "PATH:"
  std::string exceptionBox;      // the window's box; empty: no box
  std::vector<std::string> log;  // the log lines of the load
  std::string panel1;            // status panel 1 after the load
};

// GoogleTest finds this by the argument's type and prints the row's name in a failure, not the raw
// bytes of the struct.
void PrintTo(const BrokenFile& c, std::ostream* os) {
  *os << c.name;
}

// The box text of all rows but ChecksumError, which raises no box, and LinearAddressBeyondTheChip,
// which overflows.
const std::string kRange = kRangeCheckMessage;

std::vector<BrokenFile> BrokenFiles() {
  std::string badDigit = Data(0x0860, {0xAA, 0x00, 0x11});
  badDigit[11] = 'G';  // the first digit of the second data byte: column 12
  // Index 10 is the second digit of the only data byte. Columns count from 1, so it is reported as
  // 11, and as a byte value because a NUL cannot be shown between quotes.
  std::string nul = Data(0x0800, {0x12});
  nul[10] = '\0';
  std::string eofMark = Text({Data(0x0800, {1})}) + "\x1A" + Text({kEnd});
  // 13 characters are the colon, 8 digits of count, address and type, and 4 digits of data: 2 of
  // the 16 declared bytes. The line thus ends at column 14.
  const std::string truncated = Data(0x0800, PatternBytes(16, 1)).substr(0, 13);
  return {
      {"NotAHexDigit",
       Join(GoodRecords(6), {badDigit, kEnd}),
       "7:12: 'G' is not a hexadecimal digit",
       kRange,
       {},
       ""},
      {"NotAPrintableDigit",
       Join({}, {nul, kEnd}),
       "1:11: the byte 0x00 is not a hexadecimal digit",
       kRange,
       {},
       ""},
      {"NoEndRecord",
       Join(GoodRecords(40), {}),
       "41: the file ends without an end record (:00000001FF)",
       kRange,
       {},
       ""},
      {"NoEndRecordNorLineEnd",
       Text(GoodRecords(2)) + GoodRecords(3)[2],
       "4: the file ends without an end record (:00000001FF)",
       kRange,
       {},
       ""},
      {"EmptyFile", "", "1: the file ends without an end record (:00000001FF)", kRange, {}, ""},
      {"EndOfFileMark",
       eofMark,
       "2: a byte 0x1A (an end-of-file mark) ends the file before its end record",
       kRange,
       {},
       ""},
      {"EmptyLine", Join(GoodRecords(2), {"", kEnd}), "3: an empty line", kRange, {}, ""},
      {"EmptyLineCrLf",
       Text({Data(0x0800, {1}), Data(0x0810, {2}), "", kEnd}, "\r\n"),
       "3: an empty line",
       kRange,
       {},
       ""},
      {"ByteOrderMark",
       "\xEF\xBB\xBF" + Join(GoodRecords(1), {kEnd}),
       "1: text before the record mark ':' (a byte-order mark?)",
       kRange,
       {},
       ""},
      {"BlankBeforeMark",
       Join(GoodRecords(1), {" " + kEnd}),
       "2: text before the record mark ':'",
       kRange,
       {},
       ""},
      {"ChecksumError",
       Join(GoodRecords(8), {Data(0x0900, {1, 2}).substr(0, 13) + "FF", kEnd}),
       "9: checksum error",
       "",
       {"## checksum error in HEX-file, line 9"},
       "!! file load ERROR !!"},
      {"LinearAddressBeyondTheChip",
       Join(GoodRecords(4), {Linear(0x8000), Segment(0), Segment(0), Segment(0), Segment(0),
                             Segment(0), Segment(0), Data(0x0000, {0x7F}), kEnd}),
       "12: extended linear address 0x8000 (line 5) is beyond the device's address space",
       kIntegerOverflowMessage,
       {},
       ""},
      {"AddressBeyondTheChip",
       Join({}, {Linear(0x7FFF), Segment(0x1000), Data(0x0000, {1}), kEnd}),
       "3: the address 0x80000000 is beyond the device's address space (extended linear address "
       "0x7FFF of line 1)",
       kRange,
       {},
       ""},
      {"LineEndsInTheData",
       Join(GoodRecords(1), {truncated, kEnd}),
       "2:14: the line ends after 2 of the 16 data bytes that the byte count declares",
       kRange,
       {},
       ""},
      {"LineEndsBeforeTheChecksum",
       Join({}, {":0108000055", kEnd}),
       "1:12: the line ends where the checksum belongs",
       kRange,
       {},
       ""},
      {"LineEndsInTheAddress",
       Join({}, {":0108", kEnd}),
       "1:6: the line ends inside the address",
       kRange,
       {},
       ""},
      {"FileEndsInARecord", ":10080000AB", "1:12: the file ends inside a record", kRange, {}, ""},
  };
}

// CliBusTest already is a GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class HexErrorTest : public CliBusTest, public ::testing::WithParamInterface<BrokenFile> {};

TEST_P(HexErrorTest, TheTerminalPointsIntoTheFileAndTheWindowKeepsItsTexts) {
  const BrokenFile& c = GetParam();
  AddDevice();
  WriteFile("firmware.hex", c.text);
  // The path as given, not as the file system would spell it.
  const std::string given = directory.string() + "/./firmware.hex";

  const CliResult result = Run({"upload", given});
  EXPECT_EQ(result.status, 4);
  EXPECT_EQ(result.ErrLines(), Lines{given + ":" + c.terminal});
  // A device is on the bus, so this shows that the broken file is refused before anything is sent
  // to it.
  EXPECT_TRUE(NoPacketSent());

  // The same file in the window's load: the specified message, log lines and panel.
  HexFileState state;
  state.HexFileName = given;
  auto image = std::make_unique<TPIC>();
  RecordingWindow window;
  // A marker, so that a panel the load left alone can be told from one that it set to an empty
  // text.
  window.status[kLoadErrorPanel] = "before";
  std::string box;
  try {
    // The checksum row returns normally and leaves the box empty; the others throw. Catching the
    // base class covers both the range and the overflow message.
    LoadFile(state, *image, window);
  } catch (const RuntimeFailure& failure) {
    box = failure.what();
  }
  EXPECT_EQ(box, c.exceptionBox);
  EXPECT_EQ(window.log, c.log);
  EXPECT_EQ(window.status[kLoadErrorPanel], c.panel1.empty() ? "before" : c.panel1);
  EXPECT_TRUE(window.notices.empty());
  EXPECT_EQ(state.FileLoaded, !c.exceptionBox.empty());
  // Fatal, because the next line dereferences the fault.
  ASSERT_TRUE(state.fault);
  EXPECT_EQ(DescribeHexFault(given, *state.fault), given + ":" + c.terminal);
}

INSTANTIATE_TEST_SUITE_P(Files, HexErrorTest, ::testing::ValuesIn(BrokenFiles()),
                         [](const ::testing::TestParamInfo<BrokenFile>& p) {
                           // GoogleTest accepts only letters, digits and underscores here, and no
                           // name twice; new rows must keep to that.
                           return p.param.name;
                         });

TEST(HexFaultTest, TravelsWithTheRuntimeFailureAndIsGoneAfterAGoodLoad) {
  HexFileState state;
  auto image = std::make_unique<TPIC>();
  RecordingWindow window;
  const std::string bad = Text({":0108000055A2", ":01080G0055A2"});
  const std::vector<std::uint8_t> text(bad.begin(), bad.end());
  try {
    LoadHexText(text, state, *image, window);
    FAIL() << "the load went through";
  } catch (const RangeCheckFailure& failure) {
    const HexFault* fault = FaultOf(failure);
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(*fault, (HexFault{2, 7, "'G' is not a hexadecimal digit"}));
    EXPECT_EQ(state.fault, *fault);
  }
  EXPECT_EQ(image->Flash[0x0800], 0x55u);  // the bytes before the failure are stored

  const std::string good = Text({":0108000055A2", kEnd});
  // The same state goes in again, still holding the fault of the failed load, so the empty fault
  // below shows that a good load clears it.
  LoadHexText(std::vector<std::uint8_t>(good.begin(), good.end()), state, *image, window);
  EXPECT_TRUE(state.FileLoaded);
  EXPECT_FALSE(state.fault);
}

TEST(HexFaultTest, DescriptionLeavesOutWhatIsNotKnown) {
  EXPECT_EQ(DescribeHexFault("a.hex", {7, 12, "x"}), "a.hex:7:12: x");
  // Lines and columns count from 1, so 0 can stand for "not known": without a column only the line
  // follows the name, and without either just the message.
  EXPECT_EQ(DescribeHexFault("a.hex", {9, 0, "checksum error"}), "a.hex:9: checksum error");
  EXPECT_EQ(DescribeHexFault("a.hex", {0, 0, "y"}), "a.hex: y");
}

}  // namespace
}  // namespace vantro::testing
