// The station's bookkeeping as scripts of what the bus shows and what came of the boards:
// each board is started once, a board left in place or reset by the station is not started
// again, a place is taken again only after a second of emptiness with its work ended, --count,
// a stop, the tally line and the exit status.
#include "station/station_book.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vantro {
namespace {

using namespace std::chrono_literals;
using Places = std::vector<std::string>;

// One step of a script: at `time` the bus shows `present` (expecting `started`), or, when
// `finished` names a place, the work there ends with `end`.
struct Step {
  DeviceDuration time;
  Places present;
  Places started;
  std::string finished;
  BoardEnd end;
};

Step See(DeviceDuration time, Places present, Places started = {}) {
  return Step{time, std::move(present), std::move(started), "", {}};
}
Step End(DeviceDuration time, std::string place, BoardEnd end = {}) {
  return Step{time, {}, {}, std::move(place), end};
}

void Play(StationBook& book, const std::vector<Step>& steps) {
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const Step& step = steps[index];
    SCOPED_TRACE("step " + std::to_string(index));
    if (!step.finished.empty()) {
      book.Finished(step.finished, step.time, step.end);
      continue;
    }
    EXPECT_EQ(book.Observe(step.time, step.present), step.started);
  }
}

struct Script {
  std::string name;
  StationSettings settings;
  std::vector<Step> steps;
  std::size_t ok;
  std::size_t boardsAtEmu1;
};

TEST(StationBookTest, EachBoardIsStartedOnceAndAPlaceIsTakenAgainOnlyWhenItWasEmptied) {
  const std::vector<Script> scripts = {
      {"boards plugged at staggered times",
       {},
       {See(0s, {}), See(1s, {"emu-1"}, {"emu-1"}), See(2s, {"emu-1"}),
        See(3s, {"emu-1", "emu-2"}, {"emu-2"}), End(9s, "emu-1"), End(11s, "emu-2"),
        See(12s, {"emu-1", "emu-2"})},
       2,
       1},
      {"a board left in place is not started again",
       {},
       {See(1s, {"emu-1"}, {"emu-1"}), End(9s, "emu-1"), See(10s, {"emu-1"}),
        See(3600s, {"emu-1"})},
       1,
       1},
      {"swapped: taken out, a second of emptiness, the next board",
       {},
       {See(1s, {"emu-1"}, {"emu-1"}), End(9s, "emu-1"), See(9s, {}), See(9500ms, {}),
        See(9900ms, {"emu-1"}), See(9950ms, {}), See(10900ms, {}), See(10950ms, {}),
        See(11s, {"emu-1"}, {"emu-1"})},
       1,
       2},
      {"emptiness counts only with the work ended",
       {},
       {See(1s, {"emu-1"}, {"emu-1"}), See(2s, {}), See(4s, {"emu-1"}), See(5s, {}),
        End(6s, "emu-1", {BoardResult::Failed, 1, false}), See(6500ms, {}), See(6999ms, {}),
        See(7s, {}), See(7001ms, {"emu-1"}, {"emu-1"})},
       0,
       2},
      {"emptiness seen only at its two ends is enough",
       {},
       {See(1s, {"emu-1"}, {"emu-1"}), End(6s, "emu-1"), See(6s, {}),
        See(8s, {"emu-1"}, {"emu-1"})},
       1,
       2},
      {"an end counted after the operator has already swapped the board",
       {},
       {See(1s, {"emu-1"}, {"emu-1"}), See(6500ms, {}), See(8s, {"emu-1"}), End(6s, "emu-1"),
        See(8100ms, {"emu-1"}, {"emu-1"})},
       1,
       2},
      {"an end counted late after a swap too quick to count",
       {},
       {See(1s, {"emu-1"}, {"emu-1"}), See(6500ms, {}), See(7s, {"emu-1"}), End(6s, "emu-1"),
        See(8s, {"emu-1"})},
       1,
       1},
      {"a board the station reset returns within --wait as the same board",
       {5000ms, std::nullopt, 1s},
       {See(1s, {"emu-1"}, {"emu-1"}), End(10s, "emu-1", {BoardResult::Ok, 0, true}), See(10s, {}),
        See(12s, {}), See(14s, {"emu-1"}), See(20s, {}), See(21s, {}),
        See(22s, {"emu-1"}, {"emu-1"})},
       1,
       2},
      {"a reset board that never returns: the place is taken again after --wait",
       {5000ms, std::nullopt, 1s},
       {See(1s, {"emu-1"}, {"emu-1"}), End(10s, "emu-1", {BoardResult::Ok, 0, true}), See(10s, {}),
        See(15s, {"emu-1"}), See(15100ms, {}), See(16200ms, {}),
        See(16300ms, {"emu-1"}, {"emu-1"})},
       1,
       2},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    StationBook book(script.settings);
    Play(book, script.steps);
    EXPECT_EQ(book.tally().ok, script.ok);
    EXPECT_EQ(book.BoardsStartedAt("emu-1"), script.boardsAtEmu1);
    EXPECT_FALSE(book.Ended()) << "without --count or a stop the station goes on";
  }
}

TEST(StationBookTest, CountStartsNoMoreOnceTheGoodAndTheWorkingReachIt) {
  StationBook book(StationSettings{5000ms, 2, 1s});
  Play(book, {
                 See(1s, {"emu-1", "emu-2", "emu-3"}, {"emu-1", "emu-2"}),
                 End(5s, "emu-1", {BoardResult::Failed, 1, false}),
                 // One good board short: the waiting one is started.
                 See(5s, {"emu-1", "emu-2", "emu-3"}, {"emu-3"}),
                 End(6s, "emu-2"),
                 See(7s, {"emu-2", "emu-3"}),
             });
  EXPECT_FALSE(book.Ended()) << "emu-3 is still being worked on";
  EXPECT_FALSE(book.Starting());
  book.Finished("emu-3", 8s, {});
  EXPECT_TRUE(book.Ended());
  EXPECT_EQ(book.tally().ok, 2u);
  EXPECT_EQ(book.tally().failed, 1u);
  EXPECT_EQ(book.ExitStatus(), 1);
}

TEST(StationBookTest, AStopLetsTheWorkingBoardsEndAndStartsNoOther) {
  StationBook book(StationSettings{});
  Play(book, {See(1s, {"emu-1", "emu-2"}, {"emu-1", "emu-2"}), End(3s, "emu-2")});
  book.StopStarting();
  EXPECT_FALSE(book.Ended());
  EXPECT_EQ(book.Observe(5s, {"emu-1", "emu-3"}), Places{});
  book.Finished("emu-1", 6s, {BoardResult::Failed, 130, false});  // stopped at its safe point
  EXPECT_TRUE(book.Ended());
  EXPECT_EQ(book.ExitStatus(), 130);
  EXPECT_EQ(book.Working(), 0u);
}

TEST(StationBookTest, TheExitStatusIsTheHighestOfTheFailedBoards) {
  struct Case {
    std::vector<BoardEnd> ends;
    int stopStatus;
    int exit;
  };
  const std::vector<Case> cases = {
      {{{}, {}}, 0, 0},
      {{{BoardResult::Skipped, 3, false}, {}}, 0, 0},
      {{{BoardResult::Failed, 4, false}, {BoardResult::Failed, 1, false}, {}}, 0, 4},
      {{{}, {BoardResult::Failed, 143, false}}, 0, 143},
      {{{}}, 1, 1},  // no serial number left
      {{}, 0, 0},    // stopped before any board
  };
  for (const Case& c : cases) {
    StationBook book(StationSettings{});
    for (std::size_t index = 0; index < c.ends.size(); ++index) {
      const std::string place = "emu-" + std::to_string(index + 1);
      ASSERT_EQ(book.Observe(1s, {place}), Places{place});
      book.Finished(place, 2s, c.ends[index]);
    }
    book.StopStarting(c.stopStatus);
    EXPECT_TRUE(book.Ended());
    EXPECT_EQ(book.ExitStatus(), c.exit);
  }
}

TEST(StationBookTest, StopAfterFailuresEndsTheStationAfterThatManyFailuresInARow) {
  const BoardEnd ok{};
  const BoardEnd failed{BoardResult::Failed, 1, false};
  const BoardEnd refused{BoardResult::Failed, 4, false};
  const BoardEnd skipped{BoardResult::Skipped, 0, false};
  struct Case {
    std::string name;
    std::size_t stopAfter;
    std::vector<BoardEnd> ends;               // in the order their results came
    std::optional<std::size_t> stoppedAfter;  // the how-manieth end stopped it
    int exit;
  };
  const std::vector<Case> cases = {
      {"three in a row, whatever the cause", 3, {ok, failed, refused, failed}, 4, 4},
      {"a good board breaks the row", 3, {failed, failed, ok, failed, failed}, std::nullopt, 1},
      {"a skipped board neither counts nor breaks it", 3, {failed, skipped, failed, failed}, 4, 1},
      {"one is enough with 1", 1, {ok, failed}, 2, 1},
      {"0: never", 0, {failed, failed, failed, failed, failed}, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StationSettings settings;
    settings.stopAfterFailures = c.stopAfter;
    StationBook book(settings);
    std::optional<std::size_t> stoppedAfter;
    for (std::size_t index = 0; index < c.ends.size(); ++index) {
      const std::string place = "p" + std::to_string(index);
      if (book.Starting())
        ASSERT_EQ(book.Observe(1s, {place}), Places{place});
      else
        EXPECT_EQ(book.Observe(1s, {place}), Places{}) << "started after the stop";
      book.Finished(place, 2s, c.ends[index]);
      if (book.StoppedByFailures() && !stoppedAfter)
        stoppedAfter = index + 1;
    }
    EXPECT_EQ(stoppedAfter, c.stoppedAfter);
    EXPECT_EQ(book.Ended(), c.stoppedAfter.has_value());
    EXPECT_EQ(book.ExitStatus(), c.exit);
  }
}

TEST(StationBookTest, ADeviceWhereTheStationResetABoardIsCheckedBeforeItCounts) {
  StationSettings settings{5000ms, std::nullopt, 1s};
  settings.checkReturningBoards = true;
  const BoardEnd reset{BoardResult::Ok, 0, true};

  // The board itself came back: the check ends, nothing more is counted, and the place takes
  // the next board after it has been emptied.
  StationBook same(settings);
  Play(same, {See(1s, {"emu-1"}, {"emu-1"}), End(10s, "emu-1", reset), See(10s, {}),
              See(12s, {"emu-1"}, {"emu-1"})});
  EXPECT_TRUE(same.Checking("emu-1"));
  EXPECT_EQ(same.BoardsStartedAt("emu-1"), 1u) << "a check is no board yet";
  same.Returned("emu-1", 12500ms);
  EXPECT_FALSE(same.Checking("emu-1"));
  Play(same,
       {See(13s, {"emu-1"}), See(100s, {"emu-1"}), See(101s, {}), See(102s, {"emu-1"}, {"emu-1"})});
  EXPECT_FALSE(same.Checking("emu-1")) << "after an emptied place: a board, no check";
  EXPECT_EQ(same.tally().ok, 1u);
  EXPECT_EQ(same.BoardsStartedAt("emu-1"), 2u);

  // Another board was put in: it is a board of the tally from then on.
  StationBook other(settings);
  Play(other,
       {See(1s, {"emu-1"}, {"emu-1"}), End(10s, "emu-1", reset), See(11s, {"emu-1"}, {"emu-1"})});
  ASSERT_TRUE(other.Checking("emu-1"));
  other.NewBoard("emu-1");
  EXPECT_EQ(other.BoardsStartedAt("emu-1"), 2u);
  Play(other, {End(20s, "emu-1", {BoardResult::Failed, 1, false})});
  EXPECT_EQ(other.tally().ok, 1u);
  EXPECT_EQ(other.tally().failed, 1u);

  // Past --wait a device there is a new board only once the place was emptied, as always.
  StationBook late(settings);
  Play(late, {See(1s, {"emu-1"}, {"emu-1"}), End(10s, "emu-1", reset), See(16s, {"emu-1"}),
              See(17s, {}), See(18100ms, {"emu-1"}, {"emu-1"})});
  EXPECT_FALSE(late.Checking("emu-1"));
}

TEST(StationBookTest, TheTallyLineCountsTheBoardsAndTheGoodOnesPerHour) {
  StationBook book(StationSettings{}, 100s);
  EXPECT_EQ(book.TallyLine(100s), "0 ok, 0 failed, 0 skipped; 0.0 boards per hour");
  for (int board = 0; board < 14; ++board) {
    const std::string place = "p" + std::to_string(board);
    ASSERT_EQ(book.Observe(101s, {place}), Places{place});
    book.Finished(place, 102s,
                  board == 12   ? BoardEnd{BoardResult::Failed, 1, false}
                  : board == 13 ? BoardEnd{BoardResult::Skipped, 0, false}
                                : BoardEnd{});
  }
  // 12 good boards in 1430 s.
  EXPECT_EQ(book.TallyLine(1530s), "12 ok, 1 failed, 1 skipped; 30.2 boards per hour");
}

}  // namespace
}  // namespace vantro
