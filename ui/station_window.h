// vantro-station's window: the header over the job (its name, the firmware and its SHA-256's
// start, the target, the serial numbers left, the tally, Start/Stop), the operator and scan
// fields, and a tile per place that has had a board, readable from two metres. What it shows
// comes from the station's handlers; the station runs on threads of its own and hands what
// happens to the window's thread, which never waits for a board.
#pragma once

#include <QFrame>
#include <QWidget>
#include <map>
#include <memory>
#include <string>

#include "ui/station_handlers.h"
#include "ui/station_port.h"
#include "ui/station_runner.h"

class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace vantro {

// One place's tile: "tile-PLACE", with the labels "place", "word", "detail", "next", "label"
// and the gauge "gauge".
class StationTile : public QFrame {
  Q_OBJECT
 public:
  explicit StationTile(const QString& place, QWidget* parent = nullptr);
  void Show(const TileView& view, bool chosen);

 signals:
  void clicked(const QString& place);

 protected:
  void mousePressEvent(class QMouseEvent* event) override;

 private:
  QString place_;
  QLabel* placeLabel_;
  QLabel* word_;
  QLabel* detail_;
  QLabel* next_;
  QLabel* label_;
  QProgressBar* gauge_;
};

class StationWindow : public QWidget, public StationPort {
  Q_OBJECT
 public:
  explicit StationWindow(StationSource& source, QWidget* parent = nullptr);
  ~StationWindow() override;

  // Opens the job file (the command line's, or the file dialog's).
  bool OpenJob(const QString& path);
  // Start or Stop, as the button does.
  void StartOrStop();
  StationHandlers& handlers() { return handlers_; }

  void ShowTile(const TileView& tile) override;
  void ShowHeader(const HeaderView& header) override;
  bool AskToStopAndClose(std::size_t boardsInProgress) override;
  void Close() override;

 protected:
  void closeEvent(class QCloseEvent* event) override;

 private:
  void ChooseJobFile();
  void ChooseTile(const QString& place);
  void ApplyHeader();

  QLabel* job_ = nullptr;
  QLabel* firmware_ = nullptr;
  QLabel* target_ = nullptr;
  QLabel* serials_ = nullptr;
  QLabel* tally_ = nullptr;
  QLabel* problem_ = nullptr;
  QLabel* nextLabel_ = nullptr;
  QPushButton* startStop_ = nullptr;
  QPushButton* open_ = nullptr;
  QLineEdit* operator_ = nullptr;
  QLineEdit* scan_ = nullptr;
  QLabel* waiting_ = nullptr;
  QGridLayout* tiles_ = nullptr;
  std::map<std::string, StationTile*> tileWidgets_;
  std::map<std::string, TileView> tileViews_;
  std::string chosen_;
  HeaderView header_;
  // Made after the widgets and the header that the handlers show from their start.
  StationHandlers handlers_;
  StationRunner runner_;
};

}  // namespace vantro
