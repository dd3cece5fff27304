// The board log: a record's exact line, its time in ISO 8601 UTC, the file's digest, and a log
// that several threads append to, each record a whole line that parses.
#include "station/board_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/sha256.h"
#include "tests/support/flat_json.h"

namespace vantro {
namespace {

namespace fs = std::filesystem;
using testing::FlatObject;
using testing::ParseFlatObject;

// This instant is 1797788412 whole seconds and 345 ms after the epoch. The odd 345 has to come
// back as ".345", so a formatter that drops or rounds the milliseconds is caught in both tests
// that use it.
const auto kEnded = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797788412345));

TEST(BoardLogTest, ARecordIsTheBoardsObjectWithTheRecordsFieldsAtItsEnd) {
  BoardRecord record;
  // The log line keeps this text up to its closing brace. After "serial":1042 come a comma and the
  // record's own fields, and a single brace then closes the whole object.
  record.boardObject =
      R"({"place":"emu-1","command":"upload","status":0,"result":"ok","message":"OK",)"
      R"("seconds":5.400000,"chip":"PIC18F4550","serial":1042})";
  record.ended = kEnded;
  // The quotes in the name must be escaped in the line, as fw \"1\".hex, or the record would no
  // longer parse as JSON.
  record.file = "fw \"1\".hex";
  record.fileSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  record.attempts = 2;
  record.version = "3.5";
  record.areaSha256 = "5256f7aea3f0df983660ea205d02f2275006a196cf77c8432cbce16e4655b673";
  // The values are positional: host, job, job digest, station, lot, operator, label. A field added
  // or moved in the struct shifts them without a compile error, since they are all text.
  record.context =
      RecordContext{"bench-pc", "blink v3", "cee8b20a", "bench 2", "L-7", "Ann", "B-0001"};
  EXPECT_EQ(BoardLogLine(record),
            R"({"place":"emu-1","command":"upload","status":0,"result":"ok","message":"OK",)"
            R"("seconds":5.400000,"chip":"PIC18F4550","serial":1042,)"
            R"("time":"2026-12-20T17:40:12.345Z","file":"fw \"1\".hex",)"
            R"("file_sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
            R"("area_sha256":"5256f7aea3f0df983660ea205d02f2275006a196cf77c8432cbce16e4655b673",)"
            R"("attempts":2,"version":"3.5","host":"bench-pc","job":"blink v3",)"
            R"("job_sha256":"cee8b20a","station":"bench 2","lot":"L-7","operator":"Ann",)"
            R"("label":"B-0001"})");

  // Under only-used the digest is of the used blocks, and says so by its key.
  record.usedBlocksOnly = true;
  EXPECT_NE(
      BoardLogLine(record).find(
          R"("used_blocks_sha256":"5256f7aea3f0df983660ea205d02f2275006a196cf77c8432cbce16e4655b673")"),
      std::string::npos);
  // The key for used blocks replaces the area's key and is not added beside it. The searched text
  // is not part of "used_blocks_sha256" or "file_sha256", so neither can match by accident.
  EXPECT_EQ(BoardLogLine(record).find("area_sha256"), std::string::npos);
  record.usedBlocksOnly = false;
  record.areaSha256.reset();
  // With just the host given, the other six fields stay unset. They must still appear in the line
  // as null, so that each record has the same keys.
  record.context = RecordContext{"bench-pc"};

  // A failed board's number is skipped, and the record says so at its end.
  record.serialSkipped = true;
  const std::string skipped = BoardLogLine(record);
  const std::string end =
      R"(,"attempts":2,"version":"3.5","host":"bench-pc","job":null,"job_sha256":null,)"
      R"("station":null,"lot":null,"operator":null,"label":null,"serial_skipped":true})";
  // The sizes are unsigned: on a line shorter than the expected end, the subtraction below would
  // wrap round and substr would throw, so the test stops here instead.
  ASSERT_GT(skipped.size(), end.size());
  EXPECT_EQ(skipped.substr(skipped.size() - end.size()), end);

  // Without a file digest, on an empty object.
  record.serialSkipped = false;
  record.fileSha256.clear();
  // An object without fields is the edge case for joining: "time" must follow the opening brace
  // directly, with no comma before it.
  record.boardObject = "{}";
  EXPECT_EQ(BoardLogLine(record),
            R"({"time":"2026-12-20T17:40:12.345Z","file":"fw \"1\".hex","file_sha256":null,)"
            R"("area_sha256":null,"attempts":2,"version":"3.5","host":"bench-pc","job":null,)"
            R"("job_sha256":null,"station":null,"lot":null,"operator":null,"label":null})");
}

TEST(BoardLogTest, TheAreasDigestIsOfItsBytesAndUnderOnlyUsedOfTheUsedBlocksInOrder) {
  TPIC image{};
  // Erased flash reads 0xFF, so the expected area below starts as a string of 0xFF with the same
  // three bytes changed.
  image.Flash.fill(0xFF);
  image.Flash[0x0800] = 0x12;
  image.Flash[0x0801] = 0x1EF;  // a cell holds more than its byte: only the byte counts
  // Offset 63 is the last byte of the 64-byte block at 0x1000. A digest that stops one byte short
  // of a block's end would miss it.
  image.Flash[0x1000 + 63] = 0x00;
  MarkFlashBlockUsed(image, 0x1000);
  MarkFlashBlockUsed(image, 0x0800);
  // Both ends belong to the area: 0x5FFF - 0x0800 + 1 is 0x5800, or 22528 bytes. String index 0
  // stands for address 0x0800, hence the subtraction of 0x0800 in the indices below.
  std::string area(0x5FFF - 0x0800 + 1, '\xFF');
  area[0] = '\x12';
  area[1] = '\xEF';
  area[0x1000 + 63 - 0x0800] = '\x00';
  EXPECT_EQ(ApplicationAreaSha256(image, 0x5FFF), Sha256Hex(area));
  // The two used blocks, 0x0800 first, whatever order they were marked in.
  const std::string used = area.substr(0, 64) + area.substr(0x1000 - 0x0800, 64);
  EXPECT_EQ(UsedBlocksSha256(image, 0x5FFF), Sha256Hex(used));
  // The last address is part of what is digested: up to 0x7FFF the area has 0x2000 more bytes, and
  // although they are all 0xFF the digest must differ.
  EXPECT_NE(ApplicationAreaSha256(image, 0x7FFF), ApplicationAreaSha256(image, 0x5FFF));
}

TEST(BoardLogTest, TimesAreUtcToTheMillisecond) {
  EXPECT_EQ(Iso8601Utc(kEnded), "2026-12-20T17:40:12.345Z");
  EXPECT_EQ(Iso8601Utc(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  // 951782400 seconds is midnight of 29 February 2000, a leap day in a century year. The 999 ms
  // must not round up to the next second.
  EXPECT_EQ(
      Iso8601Utc(std::chrono::system_clock::time_point(std::chrono::milliseconds(951782400999))),
      "2000-02-29T00:00:00.999Z");
}

class BoardLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder. Whatever an earlier process with the same id left behind is removed before
    // the folder is made.
    folder = fs::temp_directory_path() / ("vantro-log-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  fs::path folder;
};

TEST_F(BoardLogFileTest, ThreadsAppendWholeRecordsThatParse) {
  const std::string path = (folder / "boards.jsonl").string();
  // The stream is a temporary, closed at the end of this statement, so the earlier line is in the
  // file before the log opens it.
  std::ofstream(path) << R"({"earlier":"run"})"
                      << "\n";
  auto opened = BoardLog::Open(path);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<BoardLog>>(opened));
  // The log stays owned by the variant in opened, which outlives the threads because they are
  // joined before the test ends.
  BoardLog& log = *std::get<std::unique_ptr<BoardLog>>(opened);
  constexpr int kThreads = 4;
  constexpr int kRecords = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread's number is captured by value: by reference, a thread could read it after the
    // loop had moved on, and two threads would write the same serials.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        BoardRecord record;
        // Each thread has its own range of 50 serials: thread 0 writes 0 to 49 and thread 3 writes
        // 150 to 199. No number occurs twice unless a record was written twice.
        record.boardObject = "{\"place\":\"emu-" + std::to_string(t + 1) +
                             "\",\"status\":0,\"serial\":" + std::to_string(t * kRecords + i) + "}";
        record.ended = kEnded;
        record.file = "fw.hex";
        EXPECT_EQ(log.Append(record), std::nullopt);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();

  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, R"({"earlier":"run"})") << "the log is appended to, never truncated";
  std::set<double> serials;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    const std::optional<FlatObject> object = ParseFlatObject(line);
    ASSERT_TRUE(object) << line;
    serials.insert(std::get<double>(object->at("serial")));
    // The records leave attempts unset, so this also pins the default of one attempt.
    EXPECT_EQ(object->at("attempts"), testing::JsonValue(1.0));
  }
  EXPECT_EQ(lines, kThreads * kRecords);
  // The line count alone would accept one record lost and another doubled. 200 lines with 200
  // different serials rule that out.
  EXPECT_EQ(serials.size(), std::size_t{kThreads * kRecords});
}

TEST_F(BoardLogFileTest, TheFilesDigestAndTheFailuresToOpen) {
  const std::string file = (folder / "abc.hex").string();
  // The file holds exactly these three bytes, with no newline after them, so the expected value is
  // the well-known SHA-256 of "abc".
  std::ofstream(file, std::ios::binary) << "abc";
  EXPECT_EQ(FileSha256(file), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(FileSha256((folder / "missing.hex").string()), std::nullopt);
  // A directory is a dependable way to make opening fail: it exists, yet cannot be opened for
  // writing even by a user with full rights. The system's own reason ends the message.
  auto refused = BoardLog::Open(folder.string());
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused),
            "cannot open the log " + folder.string() + ": Is a directory");
}

}  // namespace
}  // namespace vantro
