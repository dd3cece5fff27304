// The station's loop on an emulated bench in bench time: boards plugged at staggered times are
// each worked on once, on a library that sees only their own board; a board left in place is
// not worked on twice; one board's failure is its own; --count, --device, a stop mid-work, and
// a work that stops the station.
#include "station/flashing_station.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulator/emulated_bench.h"

namespace vantro {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDeviceId = "vid_04d8&pid_ff0b";

class FlashingStationTest : public ::testing::Test {
 protected:
  explicit FlashingStationTest(std::size_t places = 3)
      : bench(places, EmulatedBench::Time::Virtual),
        bus{bench.library(), kDeviceId,
            [this](const std::string& place) { return bench.LibraryAt(place); }, bench.clock(),
            [this](const std::string& place) { return bench.ClockAt(place).Now(); }} {}

  // A work of `seconds` device time that checks it sees its own board alone.
  BoardWork Work(DeviceDuration duration) {
    return [this, duration](StationBoard& board) {
      EXPECT_EQ(board.library.MPUSBGetDeviceCount(kDeviceId), 1u);
      EXPECT_EQ(board.library.DevicePlaces(kDeviceId), std::vector<std::string>{board.place});
      DeviceClock& clock = bench.ClockAt(board.place);
      {
        const std::lock_guard lock(mutex);
        worked.emplace_back(board.place, board.number);
        startedAt.push_back(clock.Now());
      }
      clock.Wait(duration);
      return BoardOutcome{};
    };
  }

  StationEvents Events() {
    StationEvents events;
    events.started = [this](const std::string& place, std::size_t number) {
      starts.emplace_back(place, number);
    };
    events.ended = [this](const std::string&, const BoardEnd&, const std::string& tally) {
      tallies.push_back(tally);
    };
    events.failure = [this](const std::string& place, const std::string& message) {
      failures.push_back(place + ": " + message);
    };
    return events;
  }

  // Runs the station; it is stopped once the bench's time reaches stopAt, when set. A station
  // still running when the bench's time reaches the bound has gone wrong: it is stopped there
  // and the test fails, in the seconds that the virtual bench takes to get there. Both are
  // calls in bench time, so that no thread's scheduling lets the bench run past them.
  StationResult Run(const StationOptions& options, BoardWork work,
                    std::optional<DeviceDuration> stopAt = std::nullopt) {
    bool ranPast = false;
    if (stopAt)
      bench.CallAt(*stopAt, [this] { stop = true; });
    bench.CallAt(bench.clock().Now() + kBenchTimeBound, [this, &ranPast] {
      // Made in order with the stop above: a station already asked to stop is not one that
      // ran past, however far its boards' own clocks ran before it saw the stop.
      if (!stop) {
        ranPast = true;
        stop = true;
      }
    });
    const StationResult result = RunFlashingStation(bus, options, std::move(work), Events(), stop);
    bench.CancelCalls();
    EXPECT_FALSE(ranPast) << "the station still ran after "
                          << std::chrono::duration<double>(kBenchTimeBound).count()
                          << " s of bench time and was stopped there";
    return result;
  }
  static constexpr DeviceDuration kBenchTimeBound = std::chrono::seconds(1200);

  EmulatedBench bench;
  StationBus bus;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::pair<std::string, std::size_t>> worked;
  std::vector<DeviceDuration> startedAt;
  std::vector<std::pair<std::string, std::size_t>> starts;
  std::vector<std::string> tallies;
  std::vector<std::string> failures;
};

TEST_F(FlashingStationTest, StaggeredBoardsAreEachWorkedOnOnceAsTheOperatorSwapsThem) {
  bench.SwapBoardsAfterWork(0s, 2s, BenchBoard{}, 2);
  bench.PlugAt(0, 1s);
  bench.PlugAt(1, 3s);
  bench.PlugAt(2, 5s);
  StationOptions options;
  options.settings.count = 6;
  const StationResult result = Run(options, Work(5s));

  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.tally.ok, 6u);
  using Board = std::pair<std::string, std::size_t>;
  std::vector<Board> sorted = worked;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(
      sorted,
      (std::vector<Board>{
          {"emu-1", 1}, {"emu-1", 2}, {"emu-2", 1}, {"emu-2", 2}, {"emu-3", 1}, {"emu-3", 2}}));
  EXPECT_EQ(starts.size(), 6u);
  // Each board was started within one poll of its arrival: the first ones at 1, 3 and 5 s,
  // the fresh ones 2 s after their place was emptied at the end of the first (6, 8, 10 s).
  std::vector<DeviceDuration> times = startedAt;
  std::sort(times.begin(), times.end());
  const std::vector<DeviceDuration> arrivals = {1s, 3s, 5s, 8s, 10s, 12s};
  for (std::size_t k = 0; k < arrivals.size(); ++k) {
    EXPECT_GE(times[k], arrivals[k]);
    EXPECT_LE(times[k], arrivals[k] + UsbLibrary::kPlacesPollInterval) << k;
  }
  ASSERT_EQ(tallies.size(), 6u);
  EXPECT_EQ(tallies.front().substr(0, 25), "1 ok, 0 failed, 0 skipped");
  EXPECT_EQ(result.tallyLine.substr(0, 26), "6 ok, 0 failed, 0 skipped;");
  for (const std::string place : {"emu-1", "emu-2", "emu-3"})
    EXPECT_EQ(bench.BoardsAt(place).size(), 2u);
}

TEST_F(FlashingStationTest, ABoardLeftInPlaceIsNotWorkedOnTwice) {
  bench.PlugAt(0, 1s);
  const StationResult result = Run({}, Work(5s), 600s);
  EXPECT_EQ(worked.size(), 1u);
  EXPECT_EQ(result.tally.ok, 1u);
  EXPECT_EQ(result.exitStatus, 0) << "a stop is the station's normal end";
  EXPECT_GE(bench.clock().Now(), 600s);
}

TEST_F(FlashingStationTest, OneBoardsFailureIsItsOwnAndTheStationGoesOn) {
  bench.PlugAt(0, 1s);
  bench.PlugAt(1, 1s);
  bench.SwapBoardsAfterWork(0s, 2s, BenchBoard{}, 3);
  BoardWork ok = Work(5s);
  BoardWork work = [&](StationBoard& board) -> BoardOutcome {
    if (board.place == "emu-2" && board.number == 1)
      throw std::runtime_error("the board left mid-upload");
    if (board.place == "emu-1" && board.number == 2)
      return BoardOutcome{{BoardResult::Failed, 4, false}};
    return ok(board);
  };
  StationOptions options;
  options.settings.count = 3;
  const StationResult result = Run(options, work);
  EXPECT_EQ(failures, std::vector<std::string>{"emu-2: the board left mid-upload"});
  EXPECT_EQ(result.tally.ok, 3u);
  EXPECT_EQ(result.tally.failed, 2u);
  EXPECT_EQ(result.exitStatus, 4);
}

TEST_F(FlashingStationTest, DeviceRestrictsTheStationToOnePlace) {
  bench.PlugAt(0, 1s);
  bench.PlugAt(1, 1s);
  StationOptions options;
  options.onlyPlace = "emu-2";
  options.settings.count = 1;
  Run(options, Work(5s));
  EXPECT_EQ(worked, (std::vector<std::pair<std::string, std::size_t>>{{"emu-2", 1}}));
}

TEST_F(FlashingStationTest, AStopMidWorkLetsTheBoardReachItsSafePointAndEndsWithItsStatus) {
  bench.PlugAt(0, 1s);
  bench.PlugAt(1, 1s);
  BoardWork work = [&](StationBoard& board) -> BoardOutcome {
    DeviceClock& clock = bench.ClockAt(board.place);
    // A transfer of 100 ms steps that asks for the stop between two.
    while (!board.stop->load())
      clock.Wait(100ms);
    return BoardOutcome{{BoardResult::Failed, 130, false}};
  };
  const StationResult result = Run({}, work, 3s);
  EXPECT_EQ(result.exitStatus, 130);
  EXPECT_EQ(result.tally.failed, 2u);
  EXPECT_EQ(result.tallyLine.substr(0, 26), "0 ok, 2 failed, 0 skipped;");
}

TEST_F(FlashingStationTest, AWorkMayStopTheStation) {
  bench.SwapBoardsAfterWork(0s, 2s, BenchBoard{});
  bench.PlugAt(0, 1s);
  std::size_t calls = 0;
  BoardWork work = [&](StationBoard&) -> BoardOutcome {
    // The second board finds no serial number left.
    if (++calls == 2)
      return BoardOutcome{{BoardResult::Skipped, 0, false}, true, 1};
    return BoardOutcome{};
  };
  const StationResult result = Run({}, work);
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.tally.ok, 1u);
}

}  // namespace
}  // namespace vantro
