#include "station/flashing_station.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace vantro {
namespace {

// The news of a board whose work has ended, from its thread to the station's.
struct Ending {
  std::string place;
  BoardOutcome outcome;
  DeviceDuration at;
  std::optional<std::string> failure;
};

}  // namespace

StationResult RunFlashingStation(StationBus& bus, const StationOptions& options, BoardWork work,
                                 const StationEvents& events, const std::atomic<bool>& stop) {
  StationBook book(options.settings, bus.clock.Now());
  std::mutex mutex;
  std::deque<Ending> endings;
  std::map<std::string, std::thread> threads;  // of the boards being worked on, by place

  auto drain = [&] {
    std::deque<Ending> taken;
    {
      const std::lock_guard lock(mutex);
      taken.swap(endings);
    }
    for (Ending& ending : taken) {
      // Its last act was to hand over the news.
      threads.at(ending.place).join();
      threads.erase(ending.place);
      if (ending.failure && events.failure)
        events.failure(ending.place, *ending.failure);
      book.Finished(ending.place, ending.at, ending.outcome.end);
      if (ending.outcome.stopStation)
        book.StopStarting(ending.outcome.stationStatus);
      if (events.ended)
        events.ended(ending.place, ending.outcome.end, book.TallyLine(bus.clock.Now()));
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
      const std::size_t number = book.BoardsStartedAt(place);
      if (events.started)
        events.started(place, number);
      std::unique_ptr<UsbLibrary> library = bus.libraryAt(place);
      threads[place] = std::thread([&, place, number, library = std::move(library)]() mutable {
        Ending ending{place, {}, {}, std::nullopt};
        try {
          StationBoard board{place, number, *library, &stop};
          ending.outcome = work(board);
        } catch (const std::exception& failure) {
          // One board's failure is its own: the others carry on.
          ending.outcome.end = BoardEnd{BoardResult::Failed, 1, false};
          ending.failure = failure.what();
        }
        ending.at = bus.boardTime(place);
        library.reset();  // the board's operation has ended
        const std::lock_guard lock(mutex);
        endings.push_back(std::move(ending));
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
