// The pipe transport against a scripted library: device counting, the exchange's result codes,
// the error reactions (as the session shows them), and that no pipe outlives a transaction.
#include "transport/pipe_transport.h"

#include <gtest/gtest.h>

#include "core/runtime_failure.h"

#include <string>
#include <vector>

#include "operations/operations.h"
#include "operations/session.h"
#include "tests/support/pipe_transport_access.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/scripted_library.h"

namespace vantro {

namespace {

using Access = PipeTransportTestAccess;
using RecordingWindow = testing::RecordingReporter;
using testing::ScriptedLibrary;
using testing::ScriptedRead;
using testing::ScriptedWrite;
using Strings = std::vector<std::string>;

// Drives a Session's pipe transport over a scripted library and compares three records: the
// library's call log, the bytes written, and the log lines, boxes and diagnostics that the session
// passes to its window. The usual path is to permit exchanges, through CheckForUsbKolvat or
// AllowExchanges, script the outcomes, call UsbTransaction and then read the records. Scripted
// reads are used up in order by drains as well as by replies, so a script needs an entry for a
// drain wherever an earlier exchange failed or came back short. Both pipes belong to a single
// transaction, which opens them first and closes them whatever the result.
const std::string kOpenWrite = "open:0:vid_04d8&pid_ff0b:\\MCHP_EP1:0:0";
// Differs from kOpenWrite only in the number after the endpoint name: 0 opens the pipe for
// writing, 1 for reading. The number right after "open:" is the device instance, 0 unless
// SetInstance changed it.
const std::string kOpenRead = "open:0:vid_04d8&pid_ff0b:\\MCHP_EP1:1:0";

// Gives each test a fresh library, window and session, so flags, a pending drain or an already
// reported refusal cannot leak from one test into the next.
class PipeTransportTest : public ::testing::Test {
 protected:
  // Declaration order matters here: the session is built from the library and the window, so both
  // must be constructed before it and destroyed after it.
  ScriptedLibrary library;
  RecordingWindow window;
  Session session{library, window};
  // A reference to the session's own transport, not a second one, so what the transport meets is
  // shown through the session in `window`.
  PipeTransport& link = session.link;

  // Checks both sides: the transport's own view of its pipes and the library's count of handles
  // still open. A handle that the transport forgot without closing it would show only in the
  // second.
  void ExpectPipesClosed() {
    EXPECT_FALSE(link.pipesOpen());
    EXPECT_EQ(library.openPipes, 0);
  }
};

// The full call list also shows that detection stops after the count: with no device, no pipe is
// opened and nothing is exchanged.
TEST_F(PipeTransportTest, NoDeviceGivesOneErrorLineWithTwoBlanks) {
  library.deviceCount = 0;
  EXPECT_FALSE(CheckForUsbKolvat(session).deviceFound);
  EXPECT_EQ(window.log, Strings{"##  NO device detected!"});
  EXPECT_EQ(library.calls, (Strings{"version", "count:vid_04d8&pid_ff0b"}));
}

// As a signed 32-bit number 0xFFFFFFFF is -1, which counts as no device. Taken as unsigned it
// would be over four billion devices, and detection would go on to open pipes.
TEST_F(PipeTransportTest, DeviceCountIsTakenAsSigned) {
  library.deviceCount = 0xFFFFFFFF;
  EXPECT_FALSE(CheckForUsbKolvat(session).deviceFound);
  EXPECT_EQ(window.log, Strings{"##  NO device detected!"});
}

// The version is printed as eight upper-case hex digits with leading zeros, so 0x00ABCDEF becomes
// 00ABCDEF, while the device count is printed in decimal.
TEST_F(PipeTransportTest, DevicesFoundWriteOnlyDiagnostics) {
  library.deviceCount = 3;
  library.version = 0x00ABCDEF;
  library.reads = {ScriptedRead{.bytes = {0, 0, 5, 2}}};  // application firmware: no log line
  EXPECT_TRUE(CheckForUsbKolvat(session).deviceFound);
  EXPECT_TRUE(window.log.empty());
  EXPECT_EQ(window.diagnostics,
            (Strings{"-- USB-DLL-Version : 00ABCDEF", "-- 3 device(s) detected"}));
}

// Without a detection or AllowExchanges the transaction must return before it touches the library,
// the window or the buffers. It gives the same code as a failed open but, unlike that, writes no
// diagnostic line.
TEST_F(PipeTransportTest, NothingHappensWhileNeitherFlagIsSet) {
  // Distinct non-zero bytes, so that a transaction that cleared a buffer or copied one into the
  // other would change the comparison below.
  Access::SendBuffer(link)[0] = 0x42;
  Access::ReceiveBuffer(link)[0] = 0x24;
  // Copies, not references: the comparisons at the end need the contents from before the call.
  const PacketBuffer sendBefore = link.sendBuffer();
  const PacketBuffer receiveBefore = link.receiveBuffer();
  EXPECT_EQ(link.UsbTransaction(1, 4), kExchangeNoPipe);
  EXPECT_TRUE(library.calls.empty());
  EXPECT_TRUE(window.diagnostics.empty());
  EXPECT_EQ(link.sendBuffer(), sendBefore);
  EXPECT_EQ(link.receiveBuffer(), receiveBefore);
}

// Detection lets transactions run when the bootloader answered, and also when only a device
// was found (application firmware).
TEST_F(PipeTransportTest, EitherFlagAloneLetsTheTransactionRun) {
  // Both passes use the same session with the bootloader case first, so the second pass also shows
  // that a new detection takes back the bootloader flag set by the one before.
  for (const bool bootloader : {true, false}) {
    library.reads = {
        ScriptedRead{.bytes = {0, 0, 5, static_cast<std::uint8_t>(bootloader ? 1 : 2)}}};
    const DetectionResult& found = CheckForUsbKolvat(session);
    // Asserted rather than expected, because without the intended flags the transaction below
    // would test something else.
    ASSERT_TRUE(found.deviceFound);
    ASSERT_EQ(found.bootloaderFound, bootloader);
    // Drops the calls of the detection itself, which would otherwise satisfy the check that the
    // transaction reached the library.
    library.calls.clear();
    library.reads = {ScriptedRead{.bytes = {0, 0, 5, 1}}};
    EXPECT_EQ(link.UsbTransaction(1, 4), kExchangeComplete);
    EXPECT_FALSE(library.calls.empty());
  }
}

// Pins the sequence of a good exchange. Both pipes are open before the first byte is written, and
// both are closed after the read, the write pipe first.
TEST_F(PipeTransportTest, CompleteExchangeOpensWritesReadsAndClosesInOrder) {
  link.AllowExchanges(true);
  Access::SendBuffer(link) = {0x01, 0x10, 0x00, 0x08, 0x00};
  library.reads = {ScriptedRead{.bytes = {0x00, 0x00, 0x04, 0x01}}};
  EXPECT_EQ(link.UsbTransaction(5, 4), kExchangeComplete);
  // A write or read entry holds the handle, the byte count and the time-out: 5 bytes to handle 11
  // with 100, then 4 bytes asked of handle 12 with 1000.
  EXPECT_EQ(library.calls, (Strings{kOpenWrite, kOpenRead, "write:11:5:100", "read:12:4:1000",
                                    "close:11", "close:12"}));
  // Only the 5 bytes named in the call are sent, not the whole packet buffer.
  EXPECT_EQ(library.written.at(0), (std::vector<std::uint8_t>{0x01, 0x10, 0x00, 0x08, 0x00}));
  EXPECT_EQ(link.receiveBuffer()[2], 0x04);
  EXPECT_EQ(link.receiveBuffer()[3], 0x01);
  EXPECT_TRUE(window.diagnostics.empty());
  ExpectPipesClosed();
}

// Each way an exchange can fail: what the library is told to do, the code, what is shown, and
// the library calls after the opens.
struct FailureCase {
  // Also the suffix of the generated test name, so it must be unique in the table and consist of
  // letters, digits and underscores; GoogleTest rejects other names.
  const char* name;
  bool failWriteOpen;
  bool failReadOpen;
  // Outcomes for the writes in order. An empty list lets the write succeed, as the rows with only
  // a scripted read rely on.
  std::vector<ScriptedWrite> writes;
  std::vector<ScriptedRead> reads;
  // The reply length asked for, against which the delivered length is judged: 3 bytes for 4 is
  // short, 5 reported for 4 is a failure, and 0 for 0 is complete.
  std::uint8_t replyLength;
  std::int32_t code;
  // The boxes shown to the user. Only some failures have one: errors 31 and 121 do, while a lost
  // handle, a reply of the wrong length and pipes that do not open leave only a diagnostic line.
  Strings notices;
  Strings diagnostics;
  // The two opens are left out because they are the same in each row and are checked apart. What
  // remains shows how far the exchange got and which handles were closed.
  Strings callsAfterOpens;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter.
// Without it a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class TransactionFailureTest : public PipeTransportTest,
                               public ::testing::WithParamInterface<FailureCase> {};

// Runs one table row through a single transaction that sends 1 byte, so the write entry is
// "write:11:1:100" wherever the exchange gets that far.
TEST_P(TransactionFailureTest, ReportsAndClosesBothPipes) {
  const FailureCase& c = GetParam();
  link.AllowExchanges(true);
  Access::ReceiveBuffer(link).fill(0xEE);
  library.failWriteOpen = c.failWriteOpen;
  library.failReadOpen = c.failReadOpen;
  library.writes.assign(c.writes.begin(), c.writes.end());
  library.reads.assign(c.reads.begin(), c.reads.end());

  EXPECT_EQ(link.UsbTransaction(1, c.replyLength), c.code);

  // Must end the test when it fails: the two index accesses and the begin() + 2 below would
  // otherwise reach past the end of a shorter list.
  ASSERT_GE(library.calls.size(), 2u);
  EXPECT_EQ(library.calls[0], kOpenWrite);
  EXPECT_EQ(library.calls[1], kOpenRead);  // made even when the first open failed
  // With a refused open only the pipe that did open is closed. After a lost handle (error 6) both
  // pipes are closed, and two further closes follow on handles that are invalid by then; the other
  // failures close each pipe once.
  EXPECT_EQ(Strings(library.calls.begin() + 2, library.calls.end()), c.callsAfterOpens);
  EXPECT_EQ(window.notices, c.notices);
  EXPECT_EQ(window.diagnostics, c.diagnostics);
  EXPECT_TRUE(window.log.empty());
  ExpectPipesClosed();
}

// The rows follow an exchange from its opens through the write to the read, so each later group
// has a longer call list. A failed write is not followed by a read. The codes split by cause: no
// pipe, a failed write or read, or a reply that is too short. An over-long reply shares the code
// of a failed read although the read itself worked. The last row is the counterpart: an empty
// reply is complete when 0 bytes were asked for.
INSTANTIATE_TEST_SUITE_P(
    Table, TransactionFailureTest,
    ::testing::Values(FailureCase{"ReadPipeDoesNotOpen",
                                  false,
                                  true,
                                  {},
                                  {},
                                  4,
                                  kExchangeNoPipe,
                                  {},
                                  {"USB Error, no pipes"},
                                  {"close:11"}},
                      FailureCase{"WritePipeDoesNotOpen",
                                  true,
                                  false,
                                  {},
                                  {},
                                  4,
                                  kExchangeNoPipe,
                                  {},
                                  {"USB Error, no pipes"},
                                  {"close:12"}},
                      FailureCase{"NeitherPipeOpens",
                                  true,
                                  true,
                                  {},
                                  {},
                                  4,
                                  kExchangeNoPipe,
                                  {},
                                  {"USB Error, no pipes"},
                                  {}},
                      FailureCase{"WriteLosesHandle",
                                  false,
                                  false,
                                  {{.ok = false, .error = 6}},
                                  {},
                                  4,
                                  kExchangeFailed,
                                  {},
                                  {"USB Error :100"},
                                  {"write:11:1:100", "close:11", "close:12", "close:invalid",
                                   "close:invalid"}},
                      FailureCase{"WriteStalls",
                                  false,
                                  false,
                                  {{.ok = false, .error = 31}},
                                  {},
                                  4,
                                  kExchangeFailed,
                                  {"Error Code :31"},
                                  {"USB Error :100"},
                                  {"write:11:1:100", "close:11", "close:12"}},
                      FailureCase{"ReadLosesHandle",
                                  false,
                                  false,
                                  {},
                                  {{.ok = false, .error = 6}},
                                  4,
                                  kExchangeFailed,
                                  {},
                                  {"USB Error :100"},
                                  {"write:11:1:100", "read:12:4:1000", "close:11", "close:12",
                                   "close:invalid", "close:invalid"}},
                      FailureCase{"ReadTimesOut",
                                  false,
                                  false,
                                  {},
                                  {{.ok = false, .error = 121}},
                                  4,
                                  kExchangeFailed,
                                  {"Error Code :121"},
                                  {"USB Error :100"},
                                  {"write:11:1:100", "read:12:4:1000", "close:11", "close:12"}},
                      FailureCase{"ShortReply",
                                  false,
                                  false,
                                  {},
                                  {{.bytes = {0, 0, 5}}},
                                  4,
                                  kExchangeShort,
                                  {},
                                  {"USB Error :2"},
                                  {"write:11:1:100", "read:12:4:1000", "close:11", "close:12"}},
                      FailureCase{"OverlongReply",
                                  false,
                                  false,
                                  {},
                                  {{.bytes = {0, 0, 5, 1}, .reportedLength = 5}},
                                  4,
                                  kExchangeFailed,
                                  {},
                                  {"USB Error :100"},
                                  {"write:11:1:100", "read:12:4:1000", "close:11", "close:12"}},
                      FailureCase{"ZeroByteReplyIsComplete",
                                  false,
                                  false,
                                  {},
                                  {{.bytes = {}}},
                                  0,
                                  kExchangeComplete,
                                  {},
                                  {},
                                  {"write:11:1:100", "read:12:0:1000", "close:11", "close:12"}}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return p.param.name; });

// Asks for 4 bytes and gets 3: index 2 takes the new 0x22 while index 3 keeps the 0x77 put there
// before. After a short exchange the buffer therefore mixes new and old bytes, and only the result
// code tells that to a caller.
TEST_F(PipeTransportTest, ShortReplyKeepsTheBytesItDidNotDeliver) {
  link.AllowExchanges(true);
  Access::ReceiveBuffer(link)[3] = 0x77;
  library.reads = {ScriptedRead{.bytes = {0x00, 0x11, 0x22}}};
  EXPECT_EQ(link.UsbTransaction(1, 4), kExchangeShort);
  EXPECT_EQ(link.receiveBuffer()[2], 0x22);
  EXPECT_EQ(link.receiveBuffer()[3], 0x77);
}

TEST_F(PipeTransportTest, NoticeHoldsTheExchangeUntilClosed) {
  link.AllowExchanges(true);
  library.writes = {ScriptedWrite{.ok = false, .error = 31}};
  std::size_t callsWhenShown = 0;
  // Runs inside the transaction at the moment the box is shown, so the number of calls so far
  // marks the box's place in the sequence: two opens and the write make 3.
  window.onNotice = [&](const std::string&) { callsWhenShown = library.calls.size(); };
  link.UsbTransaction(1, 4);
  // The box came after the failed write and before the pipes were closed.
  EXPECT_EQ(library.calls.at(callsWhenShown - 1), "write:11:1:100");
  // With 3 calls at that moment, index 2 is the failed write and index 3 the first close. Had no
  // box been shown, the count would still be 0, and the index 0 - 1 used above would wrap and make
  // at() throw.
  EXPECT_EQ(library.calls.at(callsWhenShown), "close:11");
}

// An open that the system refuses for a reason the user can remove: a log line and a notice
// box, once per detection; the reason stays readable for a front end.
struct RefusedOpenCase {
  const char* name;
  // The system error that the scripted open reports; the transport turns it into the `failure`
  // kept in lastFailure().
  std::uint32_t error;
  OpenFailure failure;
  std::string logLine;
  std::string notice;
};

// Each case goes through four stages on one session: two refused exchanges in one detection, a
// refusal after a new detection, a refusal of the read pipe alone, and finally pipes that open.
TEST_F(PipeTransportTest, RefusedOpenIsLoggedAndShownOncePerDetection) {
  const RefusedOpenCase cases[] = {
      {"access denied", ERROR_ACCESS_DENIED, OpenFailure::AccessDenied,
       "## no permission to open the USB device",
       "No permission to open the USB device 04D8:FF0B. Install the udev rule (see the README) "
       "and plug the device in again."},
      {"held by another program", ERROR_BUSY, OpenFailure::Busy,
       "## the USB device is in use by another program",
       "The USB device 04D8:FF0B is in use by another program. Close that program and try "
       "again."},
      {"bound to another driver than WinUSB", ERROR_NOT_SUPPORTED, OpenFailure::NoDriver,
       "## the USB device has no WinUSB driver",
       "The USB device 04D8:FF0B is not bound to the WinUSB driver. Bind it with Zadig (WinUSB) or "
       "install the driver that comes with Vantro, then plug the device in again. This replaces "
       "the driver that another program may use for this device."},
  };
  for (const RefusedOpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A session of its own for each case, so a refusal already reported in one case cannot silence
    // the next.
    ScriptedLibrary refusing;
    RecordingWindow shown;
    Session refusingSession{refusing, shown};
    PipeTransport& transport = refusingSession.link;
    // What a new detection forgets, without the detection's own exchange.
    auto newDetection = [&] {
      // Two memories have to be cleared: the session knows what it has already shown, the
      // transport why its last open failed. Clearing only the transport's would keep the next box
      // from appearing.
      refusingSession.ForgetReportedRefusals();
      transport.ForgetFailure();
      return true;
    };
    transport.AllowExchanges(true);
    refusing.failWriteOpen = true;
    refusing.failReadOpen = true;
    refusing.openError = c.error;
    EXPECT_EQ(transport.UsbTransaction(1, 4), kExchangeNoPipe);
    EXPECT_EQ(transport.lastFailure().open, c.failure);
    transport.UsbTransaction(1, 4);
    // Two refused exchanges, each with two refused opens, still give one log line and one box,
    // with the log line first.
    EXPECT_EQ(shown.events, (Strings{"log:" + c.logLine, "notice:" + c.notice}));

    EXPECT_TRUE(newDetection());
    EXPECT_EQ(transport.lastFailure().open, OpenFailure::None);
    transport.UsbTransaction(1, 4);
    // The second entry comes from the exchange after the new detection, so the limit is per
    // detection and not per session.
    EXPECT_EQ(shown.log, (Strings{c.logLine, c.logLine}));
    EXPECT_EQ(shown.notices, (Strings{c.notice, c.notice}));

    // Only one pipe refused: reported all the same.
    EXPECT_TRUE(newDetection());
    // Now the write pipe opens and only the read pipe is refused.
    refusing.failWriteOpen = false;
    transport.UsbTransaction(1, 4);
    // One box for each of the three detections so far. The count must stay at 3 below as well,
    // since an exchange that opens its pipes reports nothing.
    EXPECT_EQ(shown.notices.size(), 3u);
    EXPECT_EQ(transport.lastFailure().open, c.failure);

    // Pipes that open again clear the reason.
    refusing.failReadOpen = false;
    // Asks for 0 bytes, so the exchange is complete without a scripted reply.
    EXPECT_EQ(transport.UsbTransaction(1, 0), kExchangeComplete);
    EXPECT_EQ(transport.lastFailure().open, OpenFailure::None);
    EXPECT_EQ(shown.notices.size(), 3u);
  }
}

TEST_F(PipeTransportTest, OpensThePipesOfItsInstanceAndKeepsWhyAnOpenFailed) {
  link.AllowExchanges(true);
  link.SetInstance(2);
  EXPECT_EQ(link.lastFailure().code, ERROR_SUCCESS);
  // The result is not looked at; this exchange is here for the instance number in its opens and
  // for showing that opens that work leave no error code.
  link.UsbTransaction(1, 4);
  EXPECT_EQ(library.calls.at(0), "open:2:vid_04d8&pid_ff0b:\\MCHP_EP1:0:0");
  EXPECT_EQ(library.calls.at(1), "open:2:vid_04d8&pid_ff0b:\\MCHP_EP1:1:0");
  EXPECT_EQ(link.lastFailure().code, ERROR_SUCCESS);

  library.failReadOpen = true;
  library.openError = ERROR_BUSY;
  link.UsbTransaction(1, 4);
  // `code` keeps the system's own error number, next to the coarser reason in `open` that the
  // other tests read.
  EXPECT_EQ(link.lastFailure().code, ERROR_BUSY);
}

// An error outside the three explained ones gets neither a log line nor a box, but it is still
// kept as OpenFailure::Other, so a front end can tell it from no failure.
TEST_F(PipeTransportTest, OtherOpenFailuresStaySilent) {
  link.AllowExchanges(true);
  library.failReadOpen = true;
  library.openError = ERROR_FILE_NOT_FOUND;
  link.UsbTransaction(1, 4);
  EXPECT_TRUE(window.log.empty());
  EXPECT_TRUE(window.notices.empty());
  EXPECT_EQ(link.lastFailure().open, OpenFailure::Other);
}

// After a failed write or read, a run that asked for it stops talking: the later exchanges
// fail at once with the same code, without a library call and without another box.
struct StopCase {
  const char* name;
  std::vector<ScriptedWrite> writes;
  std::vector<ScriptedRead> reads;
  // At most one box for the whole run; a lost handle stops the run without any.
  Strings notices;
};

// Each case passes through a good exchange, the failure, a hundred refused exchanges and the end
// of the run, on a session of its own.
TEST_F(PipeTransportTest, FirstFailedWriteOrReadStopsTheRunThatAskedForIt) {
  const StopCase cases[] = {
      {"read times out", {}, {{.ok = false, .error = ERROR_SEM_TIMEOUT}}, {"Error Code :121"}},
      {"write stalls", {{.ok = false, .error = ERROR_GEN_FAILURE}}, {}, {"Error Code :31"}},
      {"handle lost", {}, {{.ok = false, .error = ERROR_INVALID_HANDLE}}, {}},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLibrary scripted;
    RecordingWindow shown;
    Session scriptedSession{scripted, shown};
    PipeTransport& transport = scriptedSession.link;
    transport.AllowExchanges(true);
    transport.StopAfterFirstFailure(true);
    // A complete exchange first: asking for the stop does not itself stop anything.
    EXPECT_EQ(transport.UsbTransaction(5, 0), kExchangeComplete);
    EXPECT_FALSE(transport.stopped());
    scripted.writes.assign(c.writes.begin(), c.writes.end());
    scripted.reads.assign(c.reads.begin(), c.reads.end());
    EXPECT_EQ(transport.UsbTransaction(5, 1), kExchangeFailed);
    EXPECT_TRUE(transport.stopped());
    // Taken after the failed exchange, so its own opens, transfers and closes are included and the
    // comparison below counts only what the later exchanges add.
    const std::size_t callsAtFailure = scripted.calls.size();
    // A marker pattern: an exchange that was refused but still stored or cleared a reply would
    // change byte 1.
    Access::ReceiveBuffer(transport).fill(0x5C);
    // Many repeats, because a box or a library call for each of them is exactly what the stop
    // prevents: 101 failed exchanges, at most one box.
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(transport.UsbTransaction(5, 21), kExchangeFailed);
    }
    EXPECT_EQ(scripted.calls.size(), callsAtFailure);
    EXPECT_EQ(shown.notices, c.notices);
    EXPECT_EQ(transport.receiveBuffer()[1], 0x5C);
    EXPECT_EQ(scripted.openPipes, 0);

    // The run is over: the next exchange goes to the bus again.
    transport.StopAfterFirstFailure(false);
    // Ending the run also lifts the stop, without a new detection or another call to
    // AllowExchanges.
    EXPECT_EQ(transport.UsbTransaction(5, 0), kExchangeComplete);
    EXPECT_GT(scripted.calls.size(), callsAtFailure);
  }
}

TEST_F(PipeTransportTest, OnlyAFailedWriteOrReadStopsTheRun) {
  link.AllowExchanges(true);
  link.StopAfterFirstFailure(true);
  // A short and an over-long reply are no failure of the write or the read. (The empty
  // reads are the drains that follow each.)
  const ScriptedRead nothingQueued{.bytes = {}};
  // The entries are used up in this order: the short reply, the drain of the second exchange, its
  // over-long reply, and the drain of the third exchange. The third reply needs no entry because 0
  // bytes are asked for.
  library.reads = {ScriptedRead{.bytes = {1, 2}}, nothingQueued,
                   ScriptedRead{.bytes = {1}, .reportedLength = 9}, nothingQueued};
  EXPECT_EQ(link.UsbTransaction(1, 4), kExchangeShort);
  // The same code as a failed read, yet the run is not stopped. A caller must ask stopped() and
  // cannot infer it from kExchangeFailed.
  EXPECT_EQ(link.UsbTransaction(1, 4), kExchangeFailed);
  EXPECT_FALSE(link.stopped());
  EXPECT_EQ(link.UsbTransaction(1, 0), kExchangeComplete);
  // Without the request every failure gets its own box, as the vendor program shows them.
  link.StopAfterFirstFailure(false);
  // The exchange before was complete, so the first time-out meets no drain; the empty read serves
  // the drain that the time-out makes necessary before the second one.
  library.reads = {ScriptedRead{.ok = false, .error = ERROR_SEM_TIMEOUT}, nothingQueued,
                   ScriptedRead{.ok = false, .error = ERROR_SEM_TIMEOUT}};
  link.UsbTransaction(1, 4);
  link.UsbTransaction(1, 4);
  EXPECT_EQ(window.notices, (Strings{"Error Code :121", "Error Code :121"}));
}

// A reply that comes after its read gave up is still queued on the device's IN endpoint: the
// exchange after a failed or short one first reads and drops what is queued, so that the reply
// it reads is the one to its own packet.
TEST_F(PipeTransportTest, DrainsLateRepliesBeforeTheExchangeAfterAFailedOrShortOne) {
  link.AllowExchanges(true);
  library.reads = {ScriptedRead{.ok = false, .error = ERROR_SEM_TIMEOUT}};
  EXPECT_EQ(link.UsbTransaction(1, 4), kExchangeFailed);

  library.calls.clear();
  // Two stale replies and then a time-out: the drain goes on until a read brings nothing, so one
  // late reply more or less does not shift the answers that follow.
  library.reads = {ScriptedRead{.bytes = {0x00, 0x02, 0x04, 0x01}},  // the late reply
                   ScriptedRead{.bytes = {0x00, 0x02, 0x04, 0x01}},  // a second one
                   ScriptedRead{.ok = false, .error = ERROR_SEM_TIMEOUT},
                   ScriptedRead{.bytes = {0x01, 0x10, 0x00, 0x08, 0x00, 0xAB}}};
  EXPECT_EQ(link.UsbTransaction(5, 6), kExchangeComplete);
  // The three reads of 64 bytes with time-out 10 are the drain. They have to come before the
  // write: read after it, the device's answer to this packet could be dropped along with the old
  // ones.
  EXPECT_EQ(library.calls,
            (Strings{kOpenWrite, kOpenRead, "read:12:64:10", "read:12:64:10", "read:12:64:10",
                     "write:11:5:100", "read:12:6:1000", "close:11", "close:12"}));
  // 0xAB occurs only in the last scripted read, so it shows that the exchange kept its own reply
  // and not a stale one.
  EXPECT_EQ(link.receiveBuffer()[5], 0xAB);
  // The drain's time-out is expected: no box for it.
  EXPECT_EQ(window.notices, (Strings{"Error Code :121"}));

  // After a complete exchange nothing is drained; after a short one it is.
  library.calls.clear();
  library.reads = {ScriptedRead{.bytes = {0x00}}};
  EXPECT_EQ(link.UsbTransaction(1, 4), kExchangeShort);
  // Indexes 0 and 1 are the opens, so a write at index 2 means that no drain came between.
  EXPECT_EQ(library.calls.at(2), "write:11:1:100");
  library.calls.clear();
  // The empty first read ends the drain just as a time-out does. One drain read is enough then,
  // and the write follows at index 3.
  library.reads = {ScriptedRead{.bytes = {}}, ScriptedRead{.bytes = {0x00, 0x02, 0x04, 0x01}}};
  EXPECT_EQ(link.UsbTransaction(1, 4), kExchangeComplete);
  EXPECT_EQ(library.calls.at(2), "read:12:64:10");
  EXPECT_EQ(library.calls.at(3), "write:11:1:100");
}

// A run stopped by a failure leaves the drain to the first exchange that goes to the bus.
TEST_F(PipeTransportTest, StoppedRunLeavesTheDrainToTheNextExchangeOnTheBus) {
  link.AllowExchanges(true);
  link.StopAfterFirstFailure(true);
  library.reads = {ScriptedRead{.ok = false, .error = ERROR_SEM_TIMEOUT}};
  link.UsbTransaction(5, 21);
  // Refused without reaching the library, so it neither performs the pending drain nor cancels it.
  link.UsbTransaction(5, 21);
  link.StopAfterFirstFailure(false);
  library.calls.clear();
  library.reads = {ScriptedRead{.bytes = {}}};
  link.UsbTransaction(1, 0);
  // After the two opens, the first transfer is the drain still owed from the time-out two
  // exchanges earlier.
  EXPECT_EQ(library.calls.at(2), "read:12:64:10");
}

TEST_F(PipeTransportTest, EndOfAnOperationReachesTheLibrary) {
  link.EndOperation();
  EXPECT_EQ(library.calls, Strings{"end-operation"});
}

TEST_F(PipeTransportTest, ExchangePacketWithoutOpenPipesMovesNothing) {
  PacketBuffer reply{};
  std::uint32_t length = 4;
  // Goes past UsbTransaction, which would open the pipes itself, to reach the check that
  // ExchangePacket makes on its own.
  EXPECT_EQ(Access::ExchangePacket(link, link.sendBuffer(), 1, reply, length, 100, 1000),
            kExchangeNoPipe);
  EXPECT_TRUE(library.calls.empty());
}

TEST_F(PipeTransportTest, ExchangePacketSendsFromItsCopyAndReturnsTheLength) {
  // Sets the handles directly instead of opening pipes. The call list below therefore has no
  // opens, and it has no closes either: ExchangePacket leaves both to its caller.
  Access::SetPipes(link, ScriptedLibrary::kWritePipe, ScriptedLibrary::kReadPipe);
  PacketBuffer packet{};
  packet[0] = 0x05;
  PacketBuffer reply{};
  // Goes in as the length asked for and comes back as the length delivered: 4 in, 3 out.
  std::uint32_t length = 4;
  library.reads = {ScriptedRead{.bytes = {1, 2, 3}}};
  EXPECT_EQ(Access::ExchangePacket(link, packet, 7, reply, length, 33, 44), kExchangeShort);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(library.written.at(0).size(), 7u);
  // The time-outs 33 and 44 differ from the transaction's usual 100 and 1000 and from each other,
  // so swapped or ignored arguments would show.
  EXPECT_EQ(library.calls, (Strings{"write:11:7:33", "read:12:4:44"}));
}

TEST_F(PipeTransportTest, ReplyLongerThanTheBufferIsARangeFailure) {
  link.AllowExchanges(true);
  EXPECT_THROW(link.UsbTransaction(1, 66), RangeCheckFailure);
  // The length is checked before the opens, so the exception leaves no pipe behind that would need
  // closing.
  EXPECT_TRUE(library.calls.empty());
}

}  // namespace
}  // namespace vantro
