// The device that answers from a trace: a conversation recorded from the emulated device
// replays with the same replies, codes and device time; the first call that differs is named
// (which call or exchange, the trace's line, what differs) and the device is gone from then on;
// a departure and return replay as recorded. And the comparison of a trace's exchange times
// with the timing model.
#include "rigs/replay/trace_library.h"

#include <gtest/gtest.h>

#include <sstream>

#include "bench/timing_comparison.h"
#include "emulator/emulated_device.h"
#include "emulator/emulated_library.h"
#include "operations/session.h"
#include "tests/support/pipe_transport_access.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/run_paths.h"
#include "trace/recording_library.h"
#include "transport/command_packets.h"
#include "transport/pipe_transport.h"

namespace vantro {
namespace {

using testing::RecordingReporter;

class TraceText : public TraceObserver {
 public:
  TraceText() { text = TraceHeaderJson(TraceHeader{}) + "\n"; }
  void Record(const TraceRecord& record) override { text += TraceRecordJson(record) + "\n"; }
  Trace Read() const {
    std::istringstream in(text);
    std::string error;
    std::optional<Trace> trace = ReadTrace(in, error);
    EXPECT_TRUE(trace) << error;
    return trace.value_or(Trace{});
  }
  std::string text;
};

// What a program does with the device: detection, the version, and a read of `length` bytes
// at 0x0800, `reads` times.
struct Conversation {
  std::uint8_t length = 2;
  int reads = 1;
  bool endOperation = true;
};

struct Outcome {
  std::vector<std::int32_t> codes;
  std::vector<PacketBuffer> replies;
  std::vector<std::string> notices;
};

Outcome Talk(UsbLibrary& library, const Conversation& conversation) {
  RecordingReporter window;
  Session linkSession(library, window);
  PipeTransport& link = linkSession.link;
  Outcome outcome;
  // What detection asks before its version exchange.
  link.LibraryVersion();
  link.CountDevices();
  link.AllowExchanges(true);
  outcome.codes.push_back(SendReadVersion(link));
  outcome.replies.push_back(link.receiveBuffer());
  for (int i = 0; i < conversation.reads; ++i) {
    outcome.codes.push_back(SendReadFlash(link, 0x0800, conversation.length));
    outcome.replies.push_back(link.receiveBuffer());
  }
  if (conversation.endOperation)
    link.EndOperation();
  outcome.notices = window.notices;
  return outcome;
}

struct Recorded {
  Trace trace;
  Outcome outcome;
  DeviceDuration deviceTime;
};

Recorded Record(EmulatedDevice& device, const Conversation& conversation = {}) {
  EmulatedLibrary emulated(device);
  auto text = std::make_shared<TraceText>();
  RecordingLibrary recording(emulated, text,
                             TraceClock{[&device] { return device.clock().Now(); }, "device"});
  Recorded recorded;
  recorded.outcome = Talk(recording, conversation);
  recorded.trace = text->Read();
  recorded.deviceTime = device.clock().Now();
  return recorded;
}

TEST(TraceLibrary, TheSameProgramGetsTheRecordedRepliesCodesAndDeviceTime) {
  EmulatedDevice device;
  device.ProgramFlash(0x0800, std::vector<std::uint8_t>{0x12, 0x34});
  // The second read stalls.
  device.AddFault(Fault::AtExchange(2, FaultKind::StallRead));
  const Recorded recorded = Record(device, Conversation{2, 3, true});
  ASSERT_EQ(recorded.outcome.codes, (std::vector<std::int32_t>{1, 1, 100, 1}));

  VirtualClock clock;
  TraceLibrary replay(recorded.trace, "", &clock);
  const Outcome replayed = Talk(replay, Conversation{2, 3, true});
  EXPECT_EQ(replay.difference(), std::nullopt);
  EXPECT_EQ(replay.callsLeft(), 0u);
  EXPECT_EQ(replay.exchanges(), 4u);
  EXPECT_EQ(replayed.codes, recorded.outcome.codes);
  EXPECT_EQ(replayed.replies, recorded.outcome.replies);
  EXPECT_EQ(replayed.notices, (std::vector<std::string>{"Error Code :31"}));
  EXPECT_EQ(clock.Now(), recorded.deviceTime);
}

TEST(TraceLibrary, TheFirstCallThatDiffersIsNamedAndTheDeviceIsGoneAfterIt) {
  EmulatedDevice device;
  const Recorded recorded = Record(device);
  // Trace lines: 1 header, 2 version, 3 count, then per exchange: 4 and 5 the opens, 6 the
  // write, 7 the read, 8 and 9 the closes; the read's exchange from line 10 on; 16 the end of
  // the operation.
  const struct {
    const char* what;
    Conversation conversation;
    bool oneCallMore;
    std::string difference;
  } cases[] = {
      {"a read of another length", Conversation{3, 1, true}, false,
       "exchange 2 (ReadFlash 0x000800, trace line 12): byte 1 is 0x03, the trace has 0x02"},
      {"a call the trace does not have next", Conversation{2, 0, true}, false,
       "call 9 (trace line 10): the program calls EndOperation, the trace has MPUSBOpen"},
      {"a call after the trace's last", Conversation{2, 1, true}, true,
       "call 16 (after the trace's last call): the program calls MPUSBGetDLLVersion"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    TraceLibrary replay(recorded.trace);
    Talk(replay, each.conversation);
    if (each.oneCallMore) {
      EXPECT_EQ(replay.difference(), std::nullopt);
      EXPECT_EQ(replay.MPUSBGetDLLVersion(), 0u);
    }
    EXPECT_EQ(replay.difference(), each.difference);
    // Nothing answers after the difference.
    EXPECT_EQ(replay.MPUSBGetDeviceCount("vid_04d8&pid_ff0b"), 0u);
    EXPECT_EQ(replay.MPUSBOpen(0, "vid_04d8&pid_ff0b", "\\MCHP_EP1", WriteDirection, 0),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(replay.difference(), each.difference);
  }
}

TEST(TraceLibrary, APacketThatDiffersFailsItsWriteAsATransfer) {
  EmulatedDevice device;
  const Recorded recorded = Record(device);
  TraceLibrary replay(recorded.trace);
  RecordingReporter window;
  Session linkSession(replay, window);
  PipeTransport& link = linkSession.link;
  // What detection asks before its version exchange.
  link.LibraryVersion();
  link.CountDevices();
  link.AllowExchanges(true);
  EXPECT_EQ(SendReadVersion(link), kExchangeComplete);
  EXPECT_EQ(SendReadFlash(link, 0x0810, 2), kExchangeFailed);
  EXPECT_EQ(replay.difference(),
            "exchange 2 (ReadFlash 0x000800, trace line 12): byte 2 is 0x10, the trace has 0x00");
  EXPECT_EQ(window.notices, std::vector<std::string>{"Error Code :31"});
}

TEST(TraceLibrary, ADepartureAndReturnReplayAsRecorded) {
  EmulatedDevice device;
  EmulatedLibrary emulated(device);
  auto text = std::make_shared<TraceText>();
  RecordingLibrary recording(emulated, text, WallTraceClock());
  RecordingReporter window;
  Session linkSession(recording, window);
  PipeTransport& link = linkSession.link;
  link.AllowExchanges(true);
  const auto talk = [&](UsbLibrary& library, PipeTransport& transport, auto leave, auto back) {
    std::vector<std::string> seen;
    seen.push_back(std::to_string(library.DevicePlaces("vid_04d8&pid_ff0b").size()));
    leave();
    seen.push_back(std::to_string(SendReadVersion(transport)));
    seen.push_back(std::to_string(library.DevicePlaces("vid_04d8&pid_ff0b").size()));
    back();
    seen.push_back(std::to_string(library.DevicePlaces("vid_04d8&pid_ff0b").size()));
    seen.push_back(std::to_string(SendReadVersion(transport)));
    return seen;
  };
  const std::vector<std::string> live = talk(
      recording, link, [&] { device.AddFault(Fault::AtExchange(0, FaultKind::Detach)); },
      [&] { device.Attach(DeviceMode::Bootloader); });
  EXPECT_EQ(live, (std::vector<std::string>{"1", "100", "0", "1", "1"}));
  EXPECT_NE(text->text.find(R"("event":"left","place":"emu-1")"), std::string::npos);
  EXPECT_NE(text->text.find(R"("event":"arrived","place":"emu-1")"), std::string::npos);

  TraceLibrary replay(text->Read());
  RecordingReporter replayWindow;
  Session replayLinkSession(replay, replayWindow);
  PipeTransport& replayLink = replayLinkSession.link;
  replayLink.AllowExchanges(true);
  std::vector<std::uint32_t> attached;
  const std::vector<std::string> replayed = talk(
      replay, replayLink, [&] { attached.push_back(replay.attachedDevices()); },
      [&] { attached.push_back(replay.attachedDevices()); });
  EXPECT_EQ(replayed, live);
  EXPECT_EQ(attached, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(replay.difference(), std::nullopt);
  // The lost handle came back as it was: the pipes closed in silence, no box.
  EXPECT_TRUE(replayWindow.notices.empty());
}

Trace StoredTrace(const std::string& name) {
  std::string error;
  std::optional<Trace> trace = ReadTraceFile(std::string(VANTRO_TRACES_DIR) + "/" + name, error);
  EXPECT_TRUE(trace) << error;
  return trace.value_or(Trace{});
}

TEST(TraceTiming, AnEmulatedUploadInDeviceTimeTakesWhatTheModelChargesAndSlowerTimesShow) {
  const Trace trace = StoredTrace("upload-blink-demo.jsonl");
  const std::vector<CommandTiming> timings = CompareWithTimingModel(trace, DeviceTiming{});
  std::vector<std::pair<std::string, std::size_t>> counts;
  for (const CommandTiming& timing : timings) {
    counts.emplace_back(timing.command, timing.exchanges);
    EXPECT_DOUBLE_EQ(timing.ratio, 1.0) << timing.command;
    EXPECT_EQ(timing.measuredMean, timing.modelMean) << timing.command;
  }
  // ReadFlash: the chip check, the probe of long reads (5), 521 reads of 59 bytes and the 136
  // 16-byte reads that check them.
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::size_t>>{{"ReadVersion", 3},
                                                                      {"ReadFlash", 663},
                                                                      {"WriteFlash", 32},
                                                                      {"EraseFlash", 480},
                                                                      {"SignFirmware", 1},
                                                                      {"ResetDevice", 1}}));

  // The same exchanges taking three times as long on the wire.
  Trace slower = StoredTrace("detect-4550.jsonl");
  for (TraceRecord& record : slower.records) {
    record.start *= 3;
    record.duration *= 3;
  }
  const std::vector<CommandTiming> slow = CompareWithTimingModel(slower, DeviceTiming{});
  ASSERT_EQ(slow.size(), 2u);
  EXPECT_DOUBLE_EQ(slow[0].ratio, 3.0);
  EXPECT_EQ(slow[1].command, "ReadFlash");
  EXPECT_EQ(slow[1].measuredMedian, std::chrono::milliseconds(6));
  EXPECT_EQ(slow[1].modelMean, std::chrono::milliseconds(2));
}

}  // namespace
}  // namespace vantro
