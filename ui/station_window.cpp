/*
 * Builds the station's window and turns what the handlers show into widgets. Clicks, typed text
 * and scans go to the handlers, which answer through ShowTile and ShowHeader; the window keeps the
 * last views so that it can redraw them when only the chosen tile changes. The runner's tasks are
 * queued on the window's event loop, so handlers and widgets are used from that one thread. A
 * station still running when the window closes or is destroyed is stopped and waited for while
 * events go on being handled, because its boards may need an answer from this thread.
 */
#include "ui/station_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace vantro {
namespace {

// Reads the string as UTF-8; toStdString, used for the way back, writes UTF-8 too.
QString Text(const std::string& text) {
  return QString::fromStdString(text);
}

// A state's colours: a light text on a strong ground for the end states, which the operator
// reads from afar, the word always beside the colour.
struct TileColours {
  const char* ground;
  const char* text;
};

TileColours ColoursOf(TileState state) {
  switch (state) {
    case TileState::Waiting:
      return {"#d9d9d9", "#202020"};
    case TileState::Flashing:
      return {"#1f5fa8", "#ffffff"};
    case TileState::Pass:
      return {"#1e7b34", "#ffffff"};
    case TileState::Fail:
      return {"#b3261e", "#ffffff"};
    case TileState::Skipped:
      return {"#e0a800", "#202020"};
  }
  // Reached only by a value outside the enum, which gets the colours of Waiting. The switch has no
  // default, so a compiler that checks switches can point out a state added later.
  return {"#d9d9d9", "#202020"};
}

// The parent owns the label and deletes it. The object name is what style sheets and findChild
// look it up by.
QLabel* NewLabel(QWidget* parent, const char* name, int points, bool bold) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  QFont font = label->font();
  font.setPointSize(points);
  font.setBold(bold);
  label->setFont(font);
  return label;
}

constexpr int kTileColumns = 3;

}  // namespace

// The object name is more than a handle: Show builds its style sheet's selector from it, so the
// two must stay in step.
StationTile::StationTile(const QString& place, QWidget* parent) : QFrame(parent), place_(place) {
  setObjectName(QStringLiteral("tile-") + place);
  setMinimumSize(300, 220);
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  placeLabel_ = NewLabel(this, "place", 14, false);
  word_ = NewLabel(this, "word", 34, true);
  word_->setAlignment(Qt::AlignCenter);
  detail_ = NewLabel(this, "detail", 16, false);
  detail_->setAlignment(Qt::AlignCenter);
  detail_->setWordWrap(true);
  next_ = NewLabel(this, "next", 16, true);
  next_->setAlignment(Qt::AlignCenter);
  label_ = NewLabel(this, "label", 13, false);
  gauge_ = new QProgressBar(this);
  gauge_->setObjectName(QStringLiteral("gauge"));
  gauge_->setRange(0, 100);
  gauge_->setMinimumHeight(22);
  layout->addWidget(placeLabel_);
  // The stretch gives the state word whatever height the other rows leave over.
  layout->addWidget(word_, 1);
  layout->addWidget(detail_);
  layout->addWidget(gauge_);
  layout->addWidget(next_);
  layout->addWidget(label_);
  placeLabel_->setText(place);
}

void StationTile::Show(const TileView& view, bool chosen) {
  const TileColours colours = ColoursOf(view.state);
  // The selector names this very tile because QLabel is itself a QFrame: a plain QFrame rule would
  // draw the border and ground around each label inside too. The arguments are filled in with one
  // call, so a percent sign in the object name isn't taken for a placeholder.
  setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: %3 solid %4; "
                               "border-radius: 8px; } QLabel { color: %5; }")
                    .arg(objectName(), QString::fromLatin1(colours.ground),
                         chosen ? QStringLiteral("6px") : QStringLiteral("2px"),
                         chosen ? QStringLiteral("#ffd400") : QStringLiteral("#505050"),
                         QString::fromLatin1(colours.text)));
  word_->setText(Text(view.word));
  detail_->setText(Text(view.detail));
  next_->setText(Text(view.nextStep));
  label_->setText(view.label.empty() ? QString() : QStringLiteral("label: ") + Text(view.label));
  // A percentage of 0 already shows the gauge; only a negative one, such as the default -1, hides
  // it.
  gauge_->setVisible(view.percent >= 0);
  if (view.percent >= 0)
    gauge_->setValue(view.percent);
}

// Reports the press with the tile's place and leaves the meaning to the window, where a second
// press on the chosen tile undoes the choice.
void StationTile::mousePressEvent(QMouseEvent* event) {
  emit clicked(place_);
  QFrame::mousePressEvent(event);
}

// The handlers get this window as their port while it is still being built, and may show a header
// before any widget exists. The runner is the last member, so it is destroyed first and joins its
// thread while the handlers are still there.
StationWindow::StationWindow(StationSource& source, QWidget* parent)
    : QWidget(parent),
      handlers_(*this),
      runner_(source, handlers_, [this](std::function<void()> task) {
        // Queued even when called from the window's own thread, so a task never runs inside the
        // call that posted it and tasks keep their order. With the window as context object, tasks
        // left over when it is destroyed are dropped.
        QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
      }) {
  setObjectName(QStringLiteral("StationWindow"));
  setWindowTitle(QStringLiteral("Vantro station"));
  resize(1000, 700);
  auto* layout = new QVBoxLayout(this);

  auto* header = new QHBoxLayout;
  auto* facts = new QVBoxLayout;
  job_ = NewLabel(this, "job", 22, true);
  firmware_ = NewLabel(this, "firmware", 13, false);
  target_ = NewLabel(this, "target", 13, false);
  serials_ = NewLabel(this, "serials", 13, false);
  tally_ = NewLabel(this, "tally", 18, true);
  facts->addWidget(job_);
  facts->addWidget(firmware_);
  facts->addWidget(target_);
  facts->addWidget(serials_);
  facts->addWidget(tally_);
  header->addLayout(facts, 1);
  auto* buttons = new QVBoxLayout;
  startStop_ = new QPushButton(QStringLiteral("Start"), this);
  startStop_->setObjectName(QStringLiteral("startStop"));
  QFont big = startStop_->font();
  big.setPointSize(20);
  big.setBold(true);
  startStop_->setFont(big);
  startStop_->setMinimumSize(180, 70);
  open_ = new QPushButton(QStringLiteral("Open job..."), this);
  open_->setObjectName(QStringLiteral("openJob"));
  buttons->addWidget(startStop_);
  buttons->addWidget(open_);
  buttons->addStretch();
  header->addLayout(buttons);
  layout->addLayout(header);

  problem_ = NewLabel(this, "problem", 13, true);
  problem_->setStyleSheet(QStringLiteral("color: #b3261e;"));
  problem_->setWordWrap(true);
  layout->addWidget(problem_);

  auto* fields = new QHBoxLayout;
  fields->addWidget(new QLabel(QStringLiteral("Operator:"), this));
  operator_ = new QLineEdit(this);
  operator_->setObjectName(QStringLiteral("operator"));
  operator_->setPlaceholderText(QStringLiteral("name or badge (optional)"));
  fields->addWidget(operator_, 1);
  fields->addWidget(new QLabel(QStringLiteral("Scan:"), this));
  scan_ = new QLineEdit(this);
  scan_->setObjectName(QStringLiteral("scan"));
  scan_->setPlaceholderText(QStringLiteral("label of the next board (Enter)"));
  fields->addWidget(scan_, 1);
  nextLabel_ = NewLabel(this, "nextLabel", 12, false);
  fields->addWidget(nextLabel_);
  layout->addLayout(fields);

  waiting_ = NewLabel(this, "waiting", 18, false);
  waiting_->setAlignment(Qt::AlignCenter);
  layout->addWidget(waiting_, 1);
  auto* tileArea = new QWidget(this);
  tiles_ = new QGridLayout(tileArea);
  // Every tile as wide as the others, whatever its text.
  for (int column = 0; column < kTileColumns; ++column)
    tiles_->setColumnStretch(column, 1);
  layout->addWidget(tileArea, 1);

  connect(startStop_, &QPushButton::clicked, this, [this] { StartOrStop(); });
  connect(open_, &QPushButton::clicked, this, [this] { ChooseJobFile(); });
  // Passed on at each change of the text, so the handlers have the current name without the
  // operator confirming it.
  connect(operator_, &QLineEdit::textChanged, this,
          [this](const QString& text) { handlers_.SetOperator(text.toStdString()); });
  // Enter ends a scan. The text is handed over before the field is cleared for the next one, and
  // the choice of a tile is used up by it.
  connect(scan_, &QLineEdit::returnPressed, this, [this] {
    handlers_.Scan(scan_->text().toStdString());
    scan_->clear();
    chosen_.clear();
    // Redraws every tile without the chosen frame. The lookup always finds a view, because
    // ShowTile stores it before it makes the widget.
    for (const auto& [place, tile] : tileWidgets_)
      tile->Show(tileViews_[place], false);
  });
  // Puts up the header that the handlers gave during their construction, which ApplyHeader had to
  // leave aside for want of widgets.
  ApplyHeader();
}

StationWindow::~StationWindow() {
  // A station still running ends at its boards' safe point; what they hand over is shown.
  if (runner_.running()) {
    handlers_.Stop();
    // Must happen in this body, while members and child widgets still exist, since the tasks
    // handled here update them. Each round handles events for at most 20 ms before running() is
    // looked at again.
    runner_.Finish([] { QApplication::processEvents(QEventLoop::AllEvents, 20); });
  }
}

bool StationWindow::OpenJob(const QString& path) {
  return handlers_.OpenJob(path.toStdString());
}

void StationWindow::StartOrStop() {
  if (handlers_.running()) {
    // Only asks for the stop. The boards in progress go on to their end, and the station's end
    // arrives later as a posted task.
    handlers_.Stop();
    return;
  }
  // The order matters: the runner refuses to start unless the handlers have a job and are already
  // running. Its returned reason can be dropped here, because a refused job is also reported to
  // the handlers through Refused.
  if (handlers_.Start())
    runner_.Start();
}

void StationWindow::ChooseJobFile() {
  const QString path =
      QFileDialog::getOpenFileName(this, QStringLiteral("Open a job"), QString(),
                                   QStringLiteral("Station jobs (*.vantro-job);;All files (*)"));
  // An empty path means the dialog was cancelled, and the job that is open stays.
  if (!path.isEmpty())
    OpenJob(path);
}

void StationWindow::ChooseTile(const QString& place) {
  const std::string chosen = place.toStdString();
  // A press on the chosen tile clears the choice, one on another tile moves it: with "A" chosen,
  // "A" gives "" and "B" gives "B". The handlers are told the empty string for no choice.
  chosen_ = chosen_ == chosen ? std::string() : chosen;
  handlers_.ChooseTile(chosen_);
  for (const auto& [each, tile] : tileWidgets_)
    tile->Show(tileViews_[each], each == chosen_);
  // Back to the scan field, so that the next label, typed or sent by a scanner that acts as a
  // keyboard, lands there.
  scan_->setFocus();
}

// Makes the tile on a place's first view and only updates it afterwards. Unlike ShowHeader it
// needs the widgets, so it must not be called before the constructor has built them.
void StationWindow::ShowTile(const TileView& view) {
  tileViews_[view.place] = view;
  auto found = tileWidgets_.find(view.place);
  if (found == tileWidgets_.end()) {
    auto* tile = new StationTile(Text(view.place), tiles_->parentWidget());
    // The number of tiles before this one is added. The fourth tile gets index 3, thus row 1,
    // column 0. Tiles aren't removed, so a place keeps its position.
    const int index = static_cast<int>(tileWidgets_.size());
    tiles_->addWidget(tile, index / kTileColumns, index % kTileColumns);
    connect(tile, &StationTile::clicked, this, [this](const QString& place) { ChooseTile(place); });
    found = tileWidgets_.emplace(view.place, tile).first;
    // Nothing shows this text again: once a place has a tile, the tiles take over.
    waiting_->hide();
  }
  found->second->Show(view, view.place == chosen_);
}

void StationWindow::ShowHeader(const HeaderView& header) {
  // Stored before it is applied, so that a header arriving before the widgets is kept for the
  // constructor.
  header_ = header;
  ApplyHeader();
}

void StationWindow::ApplyHeader() {
  if (job_ == nullptr)
    return;  // the handlers' first header comes before the widgets
  const HeaderView& header = header_;
  job_->setText(header.job.empty() ? QStringLiteral("No job open") : Text(header.job));
  firmware_->setText(
      header.firmware.empty() ? QString() : QStringLiteral("Firmware: ") + Text(header.firmware));
  target_->setText(header.target.empty() ? QString()
                                         : QStringLiteral("Target: ") + Text(header.target));
  serials_->setText(header.serialsLeft.empty()
                        ? QString()
                        : QStringLiteral("Serial numbers: ") + Text(header.serialsLeft));
  tally_->setText(Text(header.tally));
  problem_->setText(Text(header.problem));
  problem_->setVisible(!header.problem.empty());
  nextLabel_->setText(header.nextLabel.empty() ? QString()
                                               : QStringLiteral("next: ") + Text(header.nextLabel));
  startStop_->setText(Text(header.button));
  startStop_->setEnabled(header.buttonEnabled);
  // Another job can be opened only while no station runs. The handlers are asked here, so this
  // depends on the early return above, which keeps a call made during their construction from
  // getting this far.
  open_->setEnabled(!handlers_.running());
  // isVisible is false as long as the window itself has not been shown, so the test for no tiles
  // is what sets the text in the constructor.
  if (waiting_->isVisible() || tileWidgets_.empty()) {
    waiting_->setText(handlers_.running() ? QStringLiteral("Waiting for boards")
                                          : QStringLiteral("Press Start to wait for boards"));
  }
}

bool StationWindow::AskToStopAndClose(std::size_t boardsInProgress) {
  const QString text =
      QStringLiteral(
          "%1 board(s) are being flashed. Stop the station and close once they have "
          "reached a safe point?")
          .arg(boardsInProgress);
  // No is the default button, so a stray Enter keeps the station running. The dialog has an event
  // loop of its own, in which the boards' tasks go on being handled; the number in the text is the
  // one from when it was asked.
  return QMessageBox::question(this, QStringLiteral("Vantro station"), text,
                               QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

void StationWindow::Close() {
  // Queued because close() leads to closeEvent, which calls the handlers again. This way their own
  // call to Close has returned first.
  QMetaObject::invokeMethod(
      this, [this] { close(); }, Qt::QueuedConnection);
}

void StationWindow::closeEvent(QCloseEvent* event) {
  // A refusal keeps the window open. When the operator has agreed to stop boards in progress, the
  // handlers come back through Close, and this runs a second time.
  if (!handlers_.CloseRequested()) {
    event->ignore();
    return;
  }
  if (runner_.running()) {
    // No board in progress: the station ends at once.
    handlers_.Stop();
    // Accepting waits until the thread has ended and its last tasks are handled, so no board is
    // still asking a closed window for its context.
    runner_.Finish([] { QApplication::processEvents(QEventLoop::AllEvents, 20); });
  }
  event->accept();
}

}  // namespace vantro
