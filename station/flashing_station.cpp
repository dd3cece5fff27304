#include "station/flashing_station.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace vantro {
namespace {

// The news of a board, from its thread to the station's: its work has ended, the check found
// a new board (whose work follows), or the check found the board that was reset.
struct Ending {
  enum class Kind { Ended, NewBoard, Returned };
  Kind kind = Kind::Ended;
  std::string place;
  BoardOutcome outcome;
  DeviceDuration at;
  std::optional<std::string> failure;
  std::size_t number = 0;
};

}  // namespace

StationResult RunFlashingStation(StationBus& bus, const StationOptions& options, BoardWork work,
                                 const StationEvents& events, const std::atomic<bool>& stop) {
  StationSettings settings = options.settings;
  settings.checkReturningBoards = static_cast<bool>(options.returningBoard);
  StationBook book(settings, bus.clock.Now());
  std::mutex mutex;
  std::deque<Ending> endings;
  std::map<std::string, std::thread> threads;  // of the boards being worked on, by place
  std::map<std::string, WrittenMark> written;  // of the boards reset at the end of their work
  bool toldStop = false;

  auto drain = [&] {
    std::deque<Ending> taken;
    {
      const std::lock_guard lock(mutex);
      taken.swap(endings);
    }
    for (Ending& ending : taken) {
      if (ending.kind == Ending::Kind::NewBoard) {
        book.NewBoard(ending.place);
        continue;
      }
      // Its last acts were to hand over the news and end the board's operation.
      threads.at(ending.place).join();
      threads.erase(ending.place);
      if (ending.failure && events.failure)
        events.failure(ending.place, *ending.failure);
      if (ending.kind == Ending::Kind::Returned) {
        book.Returned(ending.place, ending.at);
        continue;
      }
      written.erase(ending.place);
      if (ending.outcome.end.resetAtEnd && ending.outcome.written)
        written[ending.place] = *ending.outcome.written;
      book.Finished(ending.place, ending.at, ending.outcome.end);
      if (ending.outcome.stopStation)
        book.StopStarting(ending.outcome.stationStatus);
      if (events.ended)
        events.ended(ending.place, ending.outcome.end, book.TallyLine(bus.clock.Now()));
      if (book.StoppedByFailures() && !toldStop) {
        toldStop = true;
        if (events.stoppedAfterFailures)
          events.stoppedAfterFailures(settings.stopAfterFailures);
      }
    }
  };

  for (;;) {
    if (stop.load())
      book.StopStarting();
    drain();
    if (book.Ended())
      break;
    std::vector<std::string> places = bus.bus.DevicePlaces(bus.deviceId);
    if (options.onlyPlace) {
      places.erase(
          std::remove_if(places.begin(), places.end(),
                         [&](const std::string& place) { return place != *options.onlyPlace; }),
          places.end());
    }
    for (const std::string& place : book.Observe(bus.clock.Now(), places)) {
      const bool checking = book.Checking(place);
      std::optional<WrittenMark> mark;
      if (checking) {
        const auto found = written.find(place);
        if (found != written.end())
          mark = found->second;
      }
      const std::size_t number = book.BoardsStartedAt(place) + (checking ? 1 : 0);
      if (!checking && events.started)
        events.started(place, number);
      std::unique_ptr<UsbLibrary> library = bus.libraryAt(place);
      threads[place] = std::thread([&, place, number, checking, mark,
                                    library = std::move(library)]() mutable {
        Ending ending{Ending::Kind::Ended, place, {}, {}, std::nullopt, number};
        StationBoard board{place, number, *library, &stop, mark ? &*mark : nullptr};
        bool newBoard = !checking;
        if (checking) {
          try {
            newBoard = !options.returningBoard(board);
          } catch (const std::exception& failure) {
            ending.failure = failure.what();
          }
          board.returning = nullptr;
          if (newBoard) {
            // Told here, so that its line comes before the work's.
            if (events.started)
              events.started(place, number);
            const std::lock_guard lock(mutex);
            endings.push_back(Ending{Ending::Kind::NewBoard, place, {}, {}, std::nullopt, number});
          } else {
            ending.kind = Ending::Kind::Returned;
          }
        }
        if (newBoard) {
          try {
            ending.outcome = work(board);
          } catch (const std::exception& failure) {
            // One board's failure is its own: the others carry on.
            ending.outcome.end = BoardEnd{BoardResult::Failed, 1, false};
            ending.failure = failure.what();
          }
        }
        ending.at = bus.boardTime(place);
        {
          // The news before the library goes: while it is out, the bench's time does not run
          // past this board, so the station cannot wait through bench time with the end in
          // flight. The station joins this thread before it counts the end.
          const std::lock_guard lock(mutex);
          endings.push_back(std::move(ending));
        }
        library.reset();  // the board's operation has ended
      });
    }
    // Without news of the bus the wait ends after the poll interval; a board's end is seen
    // then.
    bus.bus.WaitForPlacesChange(bus.deviceId, UsbLibrary::kPlacesPollInterval);
  }
  // Ended: no board is being worked on, every thread has handed over its news.

  StationResult result;
  result.tally = book.tally();
  result.exitStatus = book.ExitStatus();
  result.tallyLine = book.TallyLine(bus.clock.Now());
  return result;
}

}  // namespace vantro
