// The recording layer over the USB library seam: every call the pipe transport makes comes out
// as one record with its bytes, results, last-error code and times, in the trace format that
// tests/traces/README.md describes; the verbose lines show each exchange and drain read; the
// reader takes back exactly what the writer wrote and says what is wrong with a bad line.
#include "trace/recording_library.h"
#include "tests/support/scratch_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "operations/session.h"
#include "tests/support/pipe_transport_access.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/scripted_library.h"
#include "trace/exchange_printer.h"
#include "trace/trace_record.h"
#include "transport/command_packets.h"
#include "transport/pipe_transport.h"

namespace vantro {
namespace {

using testing::RecordingReporter;
using testing::ScriptedLibrary;
using testing::ScriptedRead;
using Strings = std::vector<std::string>;

// Keeps a copy of each record in the order it arrives, so that a test can compare the whole run as
// JSON lines or hand the same records to the printer afterwards.
class Collector : public TraceObserver {
 public:
  void Record(const TraceRecord& record) override { records.push_back(record); }
  Strings Json() const {
    Strings lines;
    for (const TraceRecord& record : records)
      lines.push_back(TraceRecordJson(record));
    return lines;
  }
  std::vector<TraceRecord> records;
};

// Every reading of the clock is 10 us after the one before: a call that starts at reading n
// ends at reading n + 1.
TraceClock SteppingClock() {
  // The count sits behind a shared pointer because the lambda can be copied with the clock: copies
  // then go on with one count instead of each starting again. Each call of SteppingClock makes a
  // new count, so the times in one test do not depend on another. The post-increment gives 0 for
  // the first reading and 10 us for the second.
  auto readings = std::make_shared<int>(0);
  return TraceClock{[readings] { return std::chrono::microseconds(10) * (*readings)++; }, "test"};
}

std::string PrintedLines(const std::vector<TraceRecord>& records) {
  std::FILE* file = testing::ScratchFile();
  {
    // The inner block ends the printer's life before the text is read and the file closed, so
    // nothing it might still write at its end is missed or sent to a closed file.
    ExchangePrinter printer(file);
    for (const TraceRecord& record : records)
      printer.Record(record);
  }
  // The text has to be taken before the close, since closing a scratch file also removes it.
  std::string text = testing::ScratchText(file);
  std::fclose(file);
  return text;
}

// Detection, a version query, a chip check whose IN transfer stalls, and the next chip check,
// which first drains what may still come of the one before.
class RecordingTest : public ::testing::Test {
 protected:
  void RunConversation() {
    // What detection asks before its version exchange.
    link.LibraryVersion();
    link.CountDevices();
    link.AllowExchanges(true);
    // The scripted answers are used up in the order they are queued, one for each read. Each is
    // queued just before the exchange that reads it, which keeps question and answer side by side
    // here.
    scripted.reads.push_back(ScriptedRead{true, 0, {0x00, 0x02, 0x04, 0x01}});
    SendReadVersion(link);
    scripted.reads.push_back(ScriptedRead{false, ERROR_GEN_FAILURE, {}});
    // The address goes out low byte first: 0x3FFFFE becomes fe ff 3f, after the command 01 and the
    // count 02. A full reply is those 5 bytes and 2 of data, hence the length 7 of the expected
    // read.
    SendReadFlash(link, 0x3FFFFE, 2);
    // Two answers for one query. The failed read before it makes the link drain the pipe ahead of
    // the next write, and that drain read takes the first answer queued. Without this time-out the
    // drain would swallow the reply meant for the query itself.
    scripted.reads.push_back(ScriptedRead{false, ERROR_SEM_TIMEOUT, {}});
    // Six of the seven bytes wanted: the five that were sent, then a single data byte 07. The read
    // itself succeeds, so its record has no error field and the shortness shows only in the count,
    // which the verbose line gives as code 2.
    scripted.reads.push_back(ScriptedRead{true, 0, {0x01, 0x02, 0xFE, 0xFF, 0x3F, 0x07}});
    SendReadFlash(link, 0x3FFFFE, 2);
    link.EndOperation();
  }

  // The order of these members matters, as they are built from top to bottom and destroyed in
  // reverse: the recorder needs the scripted library and the collector, the session needs the
  // recorder and the window, and the link is a reference into the session.
  ScriptedLibrary scripted;
  std::shared_ptr<Collector> collector = std::make_shared<Collector>();
  RecordingLibrary recording{scripted, collector, SteppingClock()};
  RecordingReporter window;
  Session linkSession{recording, window};
  PipeTransport& link = linkSession.link;
};

TEST_F(RecordingTest, EveryCallIsOneRecordWithItsBytesCodesAndTimes) {
  RunConversation();
  // A call takes two readings of the clock, one at its start and one at its end, so starts lie 20
  // us apart and each call lasts 10 us. The first starts at 10 because reading 0 is already taken
  // by then. These are raw strings: the two backslashes before MCHP_EP1 are JSON's escape for a
  // single one in the name.
  const Strings expected = {
      R"({"t_us":10,"us":10,"call":"MPUSBGetDLLVersion","result":65578})",
      R"({"t_us":30,"us":10,"call":"MPUSBGetDeviceCount","device":"vid_04d8&pid_ff0b","result":1})",
      R"({"t_us":50,"us":10,"call":"MPUSBOpen","instance":0,"device":"vid_04d8&pid_ff0b","endpoint":"\\MCHP_EP1","direction":"out","result":11})",
      R"({"t_us":70,"us":10,"call":"MPUSBOpen","instance":0,"device":"vid_04d8&pid_ff0b","endpoint":"\\MCHP_EP1","direction":"in","result":12})",
      R"({"t_us":90,"us":10,"call":"MPUSBWrite","pipe":11,"length":1,"timeout_ms":100,"out":"00","result":1,"sent":1})",
      R"({"t_us":110,"us":10,"call":"MPUSBRead","pipe":12,"length":4,"timeout_ms":1000,"result":1,"read":4,"in":"00020401"})",
      R"({"t_us":130,"us":10,"call":"MPUSBClose","pipe":11,"result":true})",
      R"({"t_us":150,"us":10,"call":"MPUSBClose","pipe":12,"result":true})",
      R"({"t_us":170,"us":10,"call":"MPUSBOpen","instance":0,"device":"vid_04d8&pid_ff0b","endpoint":"\\MCHP_EP1","direction":"out","result":11})",
      R"({"t_us":190,"us":10,"call":"MPUSBOpen","instance":0,"device":"vid_04d8&pid_ff0b","endpoint":"\\MCHP_EP1","direction":"in","result":12})",
      R"({"t_us":210,"us":10,"call":"MPUSBWrite","pipe":11,"length":5,"timeout_ms":100,"out":"0102feff3f","result":1,"sent":5})",
      R"({"t_us":230,"us":10,"call":"MPUSBRead","pipe":12,"length":7,"timeout_ms":1000,"result":0,"read":0,"in":"","error":31})",
      R"({"t_us":250,"us":10,"call":"MPUSBClose","pipe":11,"result":true})",
      R"({"t_us":270,"us":10,"call":"MPUSBClose","pipe":12,"result":true})",
      R"({"t_us":290,"us":10,"call":"MPUSBOpen","instance":0,"device":"vid_04d8&pid_ff0b","endpoint":"\\MCHP_EP1","direction":"out","result":11})",
      R"({"t_us":310,"us":10,"call":"MPUSBOpen","instance":0,"device":"vid_04d8&pid_ff0b","endpoint":"\\MCHP_EP1","direction":"in","result":12})",
      R"({"t_us":330,"us":10,"call":"MPUSBRead","pipe":12,"length":64,"timeout_ms":10,"result":0,"read":0,"in":"","error":121})",
      R"({"t_us":350,"us":10,"call":"MPUSBWrite","pipe":11,"length":5,"timeout_ms":100,"out":"0102feff3f","result":1,"sent":5})",
      R"({"t_us":370,"us":10,"call":"MPUSBRead","pipe":12,"length":7,"timeout_ms":1000,"result":1,"read":6,"in":"0102feff3f07"})",
      R"({"t_us":390,"us":10,"call":"MPUSBClose","pipe":11,"result":true})",
      R"({"t_us":410,"us":10,"call":"MPUSBClose","pipe":12,"result":true})",
      R"({"t_us":430,"us":10,"call":"EndOperation"})",
  };
  // Comparing the whole list also catches a record too many, a missing one or two that changed
  // places.
  EXPECT_EQ(collector->Json(), expected);
  // The transport saw what the library did: the stall's box, the short reply's code.
  EXPECT_EQ(window.notices, Strings{"Error Code :31"});
}

TEST_F(RecordingTest, VerboseLinesShowEachExchangeAndTheDrainRead) {
  RunConversation();
  // An exchange is one line, timed from the start of its write to the end of its read: the first
  // write starts at 90 us and its read ends at 120 us, which gives 0.030 ms. The drain read
  // belongs to no write and gets its own line of 0.010 ms. Opens and closes that succeed, the
  // count and the end of the operation print nothing.
  EXPECT_EQ(PrintedLines(collector->records),
            "0.000090 s  ReadVersion  out 00  in 00 02 04 01  code 1  0.030 ms\n"
            "0.000210 s  ReadFlash 0x3FFFFE  out 01 02 fe ff 3f  in -  code 100 (read failed: "
            "error 31, transfer failed (stall))  0.030 ms\n"
            "0.000330 s  drain read  in -  error 121, time-out  0.010 ms\n"
            "0.000350 s  ReadFlash 0x3FFFFE  out 01 02 fe ff 3f  in 01 02 fe ff 3f 07  code 2 "
            "(6 of 7 bytes)  0.030 ms\n");
}

TEST(RecordingLibrary, ArrivalsAndDeparturesFollowTheCountsAndPlaces) {
  ScriptedLibrary scripted;
  auto collector = std::make_shared<Collector>();
  // The last argument is the session's name. It appears as "session" in each record and in
  // brackets before each printed line; the fixture above leaves it out, and its records have no
  // such field.
  RecordingLibrary recording(scripted, collector, SteppingClock(), "1-4");
  recording.DevicePlaces("vid_04d8&pid_ff0b");  // instance-0: what is there at first
  // The recorder passes calls on to this same scripted object, so changing its count between calls
  // plays a device being unplugged or plugged in. An event follows the record of the call that
  // revealed it and takes one reading of its own: the call runs from 30 to 40 us, the departure is
  // stamped 50 and the next call starts at 60.
  scripted.deviceCount = 0;
  recording.DevicePlaces("vid_04d8&pid_ff0b");
  scripted.deviceCount = 2;
  recording.DevicePlaces("vid_04d8&pid_ff0b");
  scripted.deviceCount = 1;
  // A count says how many devices there are but not which one went, so going from 2 to 1 gives a
  // departure with "devices":1 in place of a "place".
  recording.MPUSBGetDeviceCount("vid_04d8&pid_ff0b");
  scripted.failWriteOpen = true;
  scripted.openError = ERROR_ACCESS_DENIED;
  // A failed open is recorded with a null result and the error code, here 5, and it is the one
  // kind of open that the printer shows.
  recording.MPUSBOpen(0, "vid_04d8&pid_ff0b", "\\MCHP_EP1", WriteDirection, 0);
  // The invalid handle is written as a null pipe. The close returns false, yet its record has no
  // error field and no line is printed for it.
  recording.MPUSBClose(INVALID_HANDLE_VALUE);

  const Strings expected = {
      R"({"t_us":10,"us":10,"call":"DevicePlaces","session":"1-4","device":"vid_04d8&pid_ff0b","places":["instance-0"]})",
      R"({"t_us":30,"us":10,"call":"DevicePlaces","session":"1-4","device":"vid_04d8&pid_ff0b","places":[]})",
      R"({"t_us":50,"event":"left","session":"1-4","place":"instance-0"})",
      R"({"t_us":60,"us":10,"call":"DevicePlaces","session":"1-4","device":"vid_04d8&pid_ff0b","places":["instance-0","instance-1"]})",
      R"({"t_us":80,"event":"arrived","session":"1-4","place":"instance-0"})",
      R"({"t_us":90,"event":"arrived","session":"1-4","place":"instance-1"})",
      R"({"t_us":100,"us":10,"call":"MPUSBGetDeviceCount","session":"1-4","device":"vid_04d8&pid_ff0b","result":1})",
      R"({"t_us":120,"event":"left","session":"1-4","devices":1})",
      R"({"t_us":130,"us":10,"call":"MPUSBOpen","session":"1-4","instance":0,"device":"vid_04d8&pid_ff0b","endpoint":"\\MCHP_EP1","direction":"out","result":null,"error":5})",
      R"({"t_us":150,"us":10,"call":"MPUSBClose","session":"1-4","pipe":null,"result":false})",
  };
  EXPECT_EQ(collector->Json(), expected);
  // The places calls and the count leave no lines of their own here, only the arrivals and
  // departures found through them.
  EXPECT_EQ(PrintedLines(collector->records),
            "[1-4] 0.000050 s  device left: instance-0\n"
            "[1-4] 0.000080 s  device arrived: instance-0\n"
            "[1-4] 0.000090 s  device arrived: instance-1\n"
            "[1-4] 0.000120 s  device left (1 attached)\n"
            "[1-4] 0.000130 s  open \\MCHP_EP1 out failed: error 5, access denied\n");
}

TEST(ExchangeLines, AFailedWriteEndsItsExchangeAndUnknownCommandsAreNamedByTheirByte) {
  TraceRecord write;
  write.kind = TraceKind::Write;
  write.start = std::chrono::milliseconds(1500);
  write.duration = std::chrono::milliseconds(100);
  // Command 02, count 10, then the address low byte first: 00 08 00 is 0x000800. The count
  // promises 16 data bytes and only one follows; the line prints the bytes the record holds.
  write.data = {0x02, 0x10, 0x00, 0x08, 0x00, 0xAA};
  write.error = ERROR_INVALID_HANDLE;
  // The second argument is the read that answers the write, null where there is none. After a
  // failed write that is the whole exchange, so the line ends with code 100 and the reason.
  EXPECT_EQ(ExchangeLine(write, nullptr),
            "1.500000 s  WriteFlash 0x000800  out 02 10 00 08 00 aa  code 100 (write failed: "
            "error 6, invalid handle (device gone))  100.000 ms");
  // The same record turned into a write that succeeded. Its error is still set to 6, but the line
  // no longer mentions it: the error counts only when the result says failure.
  write.result = 1;
  write.data = {0x42};
  EXPECT_EQ(ExchangeLine(write, nullptr), "1.500000 s  command 0x42  out 42  no read  100.000 ms");
  EXPECT_EQ(CommandName(0x5A), "ActivateBootloader");
  EXPECT_EQ(CommandName(0xFF), "ResetDevice");
}

TEST(TraceFormat, EveryRecordReadsBackAsItWasWritten) {
  ScriptedLibrary scripted;
  // The collector is declared outside the block because its records are read after the recorder
  // and the session are gone, when nothing can be added to them any more.
  auto collector = std::make_shared<Collector>();
  {
    RecordingLibrary recording(scripted, collector, SteppingClock(), "emu-2");
    RecordingReporter window;
    Session linkSession(recording, window);
    PipeTransport& link = linkSession.link;
    // What detection asks before its version exchange.
    link.LibraryVersion();
    link.CountDevices();
    link.AllowExchanges(true);
    scripted.reads.push_back(ScriptedRead{true, 0, {0x00, 0x02, 0x04, 0x01}});
    SendReadVersion(link);
    // A read that times out, so that the round trip also covers a record with an error field and
    // no bytes.
    scripted.reads.push_back(ScriptedRead{false, ERROR_SEM_TIMEOUT, {}});
    SendReadVersion(link);
    recording.DevicePlaces("vid_04d8&pid_ff0b");
    // With the count at 0 the second places call has an empty list, so the trace holds both a
    // filled and an empty array of places.
    scripted.deviceCount = 0;
    recording.DevicePlaces("vid_04d8&pid_ff0b");
    link.EndOperation();
  }
  TraceHeader header;
  header.program = "vantro-cli 3.5";
  // The quotes inside the file name check the escaping both ways: written as \"b\" in the header
  // line and read back as plain quotes below.
  header.commandLine = {"vantro-cli", "--trace", "a \"b\".jsonl", "detect"};
  header.clock = "device";
  std::string text = TraceHeaderJson(header) + "\n";
  EXPECT_EQ(
      TraceHeaderJson(header),
      R"({"vantro_trace":1,"program":"vantro-cli 3.5","command_line":["vantro-cli","--trace","a \"b\".jsonl","detect"],"clock":"device"})");
  for (const std::string& line : collector->Json())
    text += line + "\n";

  std::istringstream in(text);
  std::string error;
  const std::optional<Trace> trace = ReadTrace(in, error);
  // The checks below dereference the trace, so the test must stop here if there is none; the
  // reader's reason is printed with the failure.
  ASSERT_TRUE(trace) << error;
  EXPECT_EQ(trace->header.commandLine, header.commandLine);
  EXPECT_EQ(trace->header.clock, "device");
  // This too must stop the test, because the loop uses one index for both lists.
  ASSERT_EQ(trace->records.size(), collector->records.size());
  for (std::size_t i = 0; i < trace->records.size(); ++i) {
    // Records are compared by their JSON form, so this covers what the format carries and nothing
    // beyond it.
    EXPECT_EQ(TraceRecordJson(trace->records[i]), TraceRecordJson(collector->records[i]));
    EXPECT_EQ(trace->lines[i], i + 2);
  }
}

TEST(TraceFormat, ABadLineIsRefusedWithItsNumberAndReason) {
  const std::string header = R"({"vantro_trace":1,"program":"p","command_line":[],"clock":"wall"})"
                             "\n";
  // Each case has one thing wrong and the exact message expected for it. The oversized duration
  // shows why times have a limit: 9300000000000000 us is 9.3e18 ns, more than the 9.22e18 or so
  // that a signed 64-bit count can hold.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "no trace header"},
      {R"({"vantro_trace":2,"program":"p","command_line":[],"clock":"wall"})",
       "line 1: trace format 2, not 1"},
      {R"({"t_us":0,"us":0,"call":"EndOperation"})", "line 1: no trace header (\"vantro_trace\")"},
      {header + R"({"t_us":0,"us":0,"call":"MPUSBPoke"})", "line 2: unknown call \"MPUSBPoke\""},
      {header +
           R"({"t_us":0,"us":0,"call":"MPUSBWrite","pipe":1,"length":2,"timeout_ms":100,"out":"00","result":1,"sent":1})",
       "line 2: \"out\" does not hold \"length\" bytes"},
      {header +
           R"({"t_us":0,"us":0,"call":"MPUSBWrite","pipe":1,"length":1,"timeout_ms":100,"out":"0g","result":1,"sent":1})",
       "line 2: \"out\" has a wrong value"},
      {header +
           R"({"t_us":0,"us":0,"call":"MPUSBRead","pipe":1,"length":4,"timeout_ms":10,"result":0,"read":0,"in":""})",
       "line 2: \"error\" is missing"},
      {header + R"({"t_us":0,"call":"EndOperation"})", "line 2: \"us\" is missing"},
      {header + R"({"t_us":0,"us":0,"call":"EndOperation"} x)", "line 2: text after the object"},
      {header + R"({"t_us":"0","us":0,"call":"EndOperation"})",
       "line 2: \"t_us\" has a wrong value"},
      // Times and durations beyond ±10^12 µs (in nanoseconds they would not fit the clock).
      {header +
           R"({"t_us":0,"us":0,"call":"EndOperation"})"
           "\n" +
           R"({"t_us":1,"us":9300000000000000,"call":"EndOperation"})",
       "line 3: \"us\" lies outside -1000000000000..1000000000000 microseconds"},
      {header + R"({"t_us":-1000000000001,"us":0,"call":"EndOperation"})",
       "line 2: \"t_us\" lies outside -1000000000000..1000000000000 microseconds"},
      {header + R"({"t_us":1000000000001,"event":"arrived","place":"1-1","devices":1})",
       "line 2: \"t_us\" lies outside -1000000000000..1000000000000 microseconds"},
  };
  for (const auto& each : cases) {
    // A new stream and an empty error for each case, so no message can be left over from the case
    // before.
    std::istringstream in(each.text);
    std::string error;
    EXPECT_FALSE(ReadTrace(in, error)) << each.text;
    EXPECT_EQ(error, each.error) << each.text;
  }
  // The limits themselves are times like any other.
  std::istringstream in(header +
                        R"({"t_us":-1000000000000,"us":1000000000000,"call":"EndOperation"})");
  std::string error;
  const std::optional<Trace> trace = ReadTrace(in, error);
  ASSERT_TRUE(trace) << error;
  // 10^12 us is 10^6 s. Both ends of the range are accepted, while the cases above are refused
  // just one microsecond further out.
  EXPECT_EQ(trace->records.at(0).start, -std::chrono::seconds(1'000'000));
  EXPECT_EQ(trace->records.at(0).duration, std::chrono::seconds(1'000'000));
}

}  // namespace
}  // namespace vantro
