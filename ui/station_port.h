// What the station window shows, as its handlers hand it over: a tile per place that has had a
// board, the header over the job, and the two questions it may ask. The Qt window implements
// it; tests record it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace vantro {

enum class TileState { Waiting, Flashing, Pass, Fail, Skipped };

// One place, readable from two metres: a state word in large type on its colour (never the
// colour alone), a line under it, and what the operator does next.
struct TileView {
  std::string place;
  TileState state = TileState::Waiting;
  std::string word;      // "WAITING", "FLASHING", "PASS", "FAIL", "SKIPPED"
  std::string detail;    // the phase, "#1005  5.4 s", the reason in one line, ...
  std::string nextStep;  // "unplug it", "unplug and retry", "unplug and set aside"
  int percent = -1;      // the gauge while flashing, else -1
  std::string label;     // the board's label, when one was scanned for it
};

struct HeaderView {
  std::string job;          // "blink v3"
  std::string firmware;     // "blink.hex  2e678723"
  std::string target;       // "auto", "PIC18F4550", "PIC18F4455"
  std::string serialsLeft;  // "#1005 on, 4294966290 left"; "" without serial numbers
  std::string tally;        // "12 ok, 1 failed; 30.2 boards per hour"
  std::string nextLabel;    // the label scanned for the next board, "" for none
  std::string problem;      // why the job cannot start, "" when it checks clean
  std::string button;       // "Start", "Stop", "Stopping"
  bool buttonEnabled = false;
};

class StationPort {
 public:
  virtual ~StationPort() = default;
  virtual void ShowTile(const TileView& tile) = 0;
  virtual void ShowHeader(const HeaderView& header) = 0;
  // Closing while boards are being flashed: whether to stop at their safe point and close.
  virtual bool AskToStopAndClose(std::size_t boardsInProgress) = 0;
  // The boards in progress have reached their safe point after such a yes: the window closes.
  virtual void Close() = 0;
};

}  // namespace vantro
