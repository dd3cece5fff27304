#include "ui/bootloader_window.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "core/chip.h"
#include "core/log.h"
#include "core/runtime_failure.h"
#include "core/version.h"
#include "ui/progress_gauge.h"

namespace vantro {

Tbootloader* bootloader = nullptr;

namespace {

// The window's font. "MS Sans Serif" is rarely installed outside Windows; the faces after it
// are sans-serif faces of similar shape, taken at the same character height.
QFont WindowFont(int pixelHeight, bool bold) {
  QFont font;
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                    QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                    QStringLiteral("DejaVu Sans")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixelHeight);
  font.setBold(bold);
  return font;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* text, QRect geometry) {
  auto* button = new QPushButton(QString::fromUtf8(text), parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(geometry);
  // Buttons take the focus by mouse and keyboard, and only one of them by Return: none here.
  button->setAutoDefault(false);
  return button;
}

QColor GaugeColourValue(GaugeColour colour) {
  switch (colour) {
    case GaugeColour::Blue:
      return QColor(0, 0, 255);
    case GaugeColour::Green:
      return QColor(0, 128, 0);
    case GaugeColour::Red:
      return QColor(255, 0, 0);
  }
  return QColor(0, 0, 255);
}

constexpr int kStatusBarHeight = 23;
constexpr int kFileNamePanelWidth = 200;

const char* const kInitialLogLines[] = {
    "Upload new Firmware",
    "=================",
    "",
    "press the \"Upload new Firmware\" button to select the HEX",
    "-File with the new firmware (e.g. xxxx.hex)",
};

}  // namespace

OpenDialog::OpenDialog(QObject* owner) : QObject(owner) {
  setObjectName(QStringLiteral("OpenDialog1"));
}

Tbootloader::Tbootloader(UsbLibrary& library, WindowHooks hooks)
    : Tbootloader(library, WallClock(), std::move(hooks)) {}

Tbootloader::Tbootloader(UsbLibrary& library, DeviceClock& clock, WindowHooks hooks)
    : hooks_(std::move(hooks)), clock_(clock), handlers_(library, *this) {
  setObjectName(QStringLiteral("bootloader"));
  setWindowTitle(QStringLiteral("Vantro ") +
                 QString::fromUtf8(kVersion.data(), static_cast<qsizetype>(kVersion.size())));
  setFont(WindowFont(11, false));
  CreateControls();
  SetTabOrder();
  WireEvents();
  resize(569, 286);
  move(414, 267);

  bootloader = this;
  RunGuarded(&Tbootloader::FormCreate);
}

Tbootloader::~Tbootloader() {
  if (bootloader == this) {
    bootloader = nullptr;
  }
}

void Tbootloader::CreateControls() {
  // The window's children in their order of creation: where two overlap, the later one lies
  // above, so the group box covers Button3 and Button1 whenever it is shown.
  Button3 = MakeButton(this, "Button3", "Activate Bootloader", QRect(108, 20, 361, 81));
  Button3->setFont(WindowFont(16, true));

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  // The system's status-bar font, not the window's: a font with every property resolved, so
  // that nothing of the window's font is inherited.
  QFont statusFont = QApplication::font(StatusBar1);
  statusFont.setResolveMask(QFont::AllPropertiesResolved);
  StatusBar1->setFont(statusFont);
  StatusBar1->setFixedHeight(kStatusBarHeight);
  StatusBar1->setSizeGripEnabled(true);
  for (std::size_t panel = 0; panel < statusPanels_.size(); ++panel) {
    auto* label = new QLabel(StatusBar1);
    label->setObjectName(QStringLiteral("StatusBar1Panel%1").arg(panel));
    label->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    label->setTextFormat(Qt::PlainText);
    statusPanels_[panel] = label;
  }
  statusPanels_[0]->setFixedWidth(kFileNamePanelWidth);
  StatusBar1->addWidget(statusPanels_[0]);
  StatusBar1->addWidget(statusPanels_[1], 1);  // the last panel reaches to the right end
  setStatusBar(StatusBar1);                    // docked to the bottom edge, full width

  Button1 = MakeButton(this, "Button1", "Detect Bootloader", QRect(108, 120, 361, 81));
  Button1->setFont(WindowFont(19, true));

  BootGroupBox = new QGroupBox(QStringLiteral("Bootloader functions"), this);
  BootGroupBox->setObjectName(QStringLiteral("BootGroupBox"));
  BootGroupBox->setGeometry(8, 16, 553, 209);
  // Opaque, like the button face it stands for: nothing of the buttons beneath shows through.
  BootGroupBox->setAutoFillBackground(true);

  BootGauge = new ProgressGauge(BootGroupBox);
  BootGauge->setObjectName(QStringLiteral("BootGauge"));
  BootGauge->setGeometry(16, 24, 305, 17);
  BootGauge->setProgress(0);
  BootGauge->setForeColour(GaugeColourValue(GaugeColour::Blue));
  BootGauge->hide();

  Label6 = new QLabel(QStringLiteral("V"), BootGroupBox);
  Label6->setObjectName(QStringLiteral("Label6"));
  Label6->setGeometry(432, 144, 15, 24);
  Label6->setFont(WindowFont(19, true));
  Label6->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

  Memo18 = new QPlainTextEdit(BootGroupBox);
  Memo18->setObjectName(QStringLiteral("Memo18"));
  Memo18->setGeometry(16, 48, 305, 145);
  Memo18->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo18->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo18->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Memo18->setTabChangesFocus(true);  // Tab moves on to the next control
  QStringList initialLines;
  for (const char* line : kInitialLogLines) {
    initialLines.append(QString::fromUtf8(line));
  }
  Memo18->setPlainText(initialLines.join(QLatin1Char('\n')));

  Button44 = MakeButton(BootGroupBox, "Button44", "2. Reset", QRect(336, 168, 201, 25));

  // Created after Label6, so it lies above the label where the two touch.
  Button45 =
      MakeButton(BootGroupBox, "Button45", "1. Upload new Firmware", QRect(336, 112, 201, 33));
  Button45->setFont(WindowFont(13, true));

  TargetRadioGroup = new QGroupBox(QStringLiteral("Target"), BootGroupBox);
  TargetRadioGroup->setObjectName(QStringLiteral("TargetRadioGroup"));
  TargetRadioGroup->setGeometry(336, 16, 201, 57);
  auto* column = new QVBoxLayout(TargetRadioGroup);
  column->setContentsMargins(8, 0, 8, 2);
  column->setSpacing(0);
  targetButtons_ = new QButtonGroup(TargetRadioGroup);
  static_assert(std::tuple_size_v<decltype(kTargets)> == std::tuple_size_v<decltype(targetItems_)>);
  for (std::size_t item = 0; item < targetItems_.size(); ++item) {
    auto* radio = new QRadioButton(QString::fromUtf8(TargetInfoOf(static_cast<int>(item)).text),
                                   TargetRadioGroup);
    radio->setObjectName(QStringLiteral("TargetRadioGroupItem%1").arg(item));
    column->addWidget(radio);
    targetButtons_->addButton(radio, static_cast<int>(item));
    targetItems_[item] = radio;
  }
  targetItems_[kTargetPic18F4550]->setChecked(true);

  Button2 = MakeButton(this, "Button2", "End", QRect(344, 232, 201, 25));

  OpenDialog1 = new OpenDialog(this);
}

void Tbootloader::SetTabOrder() {
  QWidget* const order[] = {Memo18,          Button44, Button45, targetItems_[0],
                            targetItems_[1], Button1,  Button2,  Button3};
  for (std::size_t i = 1; i < std::size(order); ++i) {
    QWidget::setTabOrder(order[i - 1], order[i]);
  }
}

void Tbootloader::WireEvents() {
  connect(Button1, &QPushButton::clicked, this, [this] { RunGuarded(&Tbootloader::Button1Click); });
  connect(Button2, &QPushButton::clicked, this, [this] { RunGuarded(&Tbootloader::Button2Click); });
  connect(Button3, &QPushButton::clicked, this, [this] { RunGuarded(&Tbootloader::Button3Click); });
  connect(Button44, &QPushButton::clicked, this,
          [this] { RunGuarded(&Tbootloader::Button44Click); });
  connect(Button45, &QPushButton::clicked, this,
          [this] { RunGuarded(&Tbootloader::Button45Click); });
}

void Tbootloader::RunGuarded(Handler handler) {
  if (handlerDepth_ > 0) {
    // Only the window's own event processing can get here while a handler runs: the click
    // waits for the end of the running operation, as held input does.
    queuedHandlers_.push_back(handler);
    return;
  }
  ++handlerDepth_;
  try {
    (this->*handler)();
  } catch (const RuntimeFailure& failure) {
    ShowExceptionBox(failure.what());
  } catch (const std::exception& failure) {
    ShowExceptionBox(failure.what());
  }
  if (--handlerDepth_ == 0) {
    FlushLog();
    // Between operations the device is free for another program.
    session().link.EndOperation();
    RunQueuedHandlers();
  }
}

void Tbootloader::RunQueuedHandlers() {
  while (!queuedHandlers_.empty()) {
    const Handler next = queuedHandlers_.front();
    queuedHandlers_.pop_front();
    if (next == nullptr) {
      // A close request: the window closes, and what came after it no longer reaches it.
      queuedHandlers_.clear();
      close();
      return;
    }
    RunGuarded(next);
  }
}

void Tbootloader::HandleEventsWhileRunning() {
  FlushLog();
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  // A paint that those events scheduled (a control just shown asks for it as it is shown)
  // waits for the next round otherwise: the gauge as the operation has just set it goes on the
  // screen now.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
  if (hooks_.eventsHandled) {
    hooks_.eventsHandled();
  }
}

void Tbootloader::WaitForDevice(std::chrono::milliseconds duration) {
  DeviceClock& clock = clock_;
  const DeviceDuration due = clock.Now() + duration;
  HandleEventsWhileRunning();
  while (clock.Now() < due) {
    clock.WaitUntil(std::min<DeviceDuration>(due, clock.Now() + kWaitSlice));
    HandleEventsWhileRunning();
  }
}

void Tbootloader::closeEvent(QCloseEvent* event) {
  if (handlerDepth_ > 0 && !ending_) {
    // The window closes once the running operation has ended, never in the middle of a flash.
    if (std::find(queuedHandlers_.begin(), queuedHandlers_.end(), nullptr) ==
        queuedHandlers_.end()) {
      queuedHandlers_.push_back(nullptr);
    }
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
}

void Tbootloader::FlushLog() {
  if (pendingLogLines_.isEmpty()) {
    return;
  }
  // One insertion of all lines: each becomes a block of its own, after whatever the last line
  // holds, typed text included.
  Memo18->appendPlainText(pendingLogLines_.join(QLatin1Char('\n')));
  pendingLogLines_.clear();
  QScrollBar* bar = Memo18->verticalScrollBar();
  bar->setValue(bar->maximum());
}

void Tbootloader::ShowExceptionBox(const std::string& message) {
  FlushLog();
  if (hooks_.exceptionBox) {
    hooks_.exceptionBox(message);
    return;
  }
  QMessageBox::critical(this, windowTitle(), QString::fromStdString(message), QMessageBox::Ok);
}

// ---- methods and handlers ----

void Tbootloader::CheckForUsbKolvat() {
  handlers_.CheckForUsbKolvat();
}

void Tbootloader::Button45Click() {
  handlers_.UploadFirmware();
}

void Tbootloader::Button44Click() {
  handlers_.ResetDevice();
}

void Tbootloader::FormCreate() {
  AppendLogLine("");
  LogInfo(" ");
  Button3->hide();
  CheckForUsbKolvat();
}

void Tbootloader::Button1Click() {
  CheckForUsbKolvat();
}

void Tbootloader::Button2Click() {
  ending_ = true;
  close();
  ending_ = false;
}

void Tbootloader::Button3Click() {
  handlers_.HandOverToBootloader();
}

void Tbootloader::LogError(const std::string& text) {
  vantro::LogError(*this, text);
}

void Tbootloader::LogInfo(const std::string& text) {
  vantro::LogInfo(*this, text);
}

QString Tbootloader::StatusText(int panel) const {
  return CheckedAt(statusPanels_, panel)->text();
}

// ---- the window port ----

void Tbootloader::AppendLogLine(const std::string& line) {
  pendingLogLines_.append(QString::fromStdString(line));
  if (handlerDepth_ == 0) {
    FlushLog();
  }
}

std::string Tbootloader::StatusTextOf(int panel) const {
  return StatusText(panel).toStdString();
}

void Tbootloader::SetStatusText(int panel, const std::string& text) {
  CheckedAt(statusPanels_, panel)->setText(QString::fromStdString(text));
}

void Tbootloader::SetBootGroupBoxVisible(bool visible) {
  BootGroupBox->setVisible(visible);
}

void Tbootloader::SetButton3Visible(bool visible) {
  Button3->setVisible(visible);
}

void Tbootloader::SetButton3Enabled(bool enabled) {
  Button3->setEnabled(enabled);
}

int Tbootloader::SelectedTarget() const {
  return targetButtons_->checkedId();
}

void Tbootloader::SelectTarget(int index) {
  if (index < 0) {
    // No item selected: an exclusive group cannot uncheck its last button by itself.
    targetButtons_->setExclusive(false);
    for (QRadioButton* item : targetItems_) {
      item->setChecked(false);
    }
    targetButtons_->setExclusive(true);
    return;
  }
  CheckedAt(targetItems_, index)->setChecked(true);
}

void Tbootloader::SetGaugeVisible(bool visible) {
  BootGauge->setVisible(visible);
}

void Tbootloader::SetGaugeColour(GaugeColour colour) {
  BootGauge->setForeColour(GaugeColourValue(colour));
}

void Tbootloader::SetGaugeProgress(int percent) {
  BootGauge->setProgress(percent);
}

void Tbootloader::RepaintGauge() {
  // The gauge has scheduled its repaint if its look changed; the window paints it, with the
  // new log lines, as it handles its events.
  HandleEventsWhileRunning();
}

std::optional<std::string> Tbootloader::RunOpenDialog(const OpenDialogSettings& settings) {
  FlushLog();
  OpenDialog1->settings = settings;
  if (hooks_.openDialog) {
    return hooks_.openDialog(settings);
  }
  QFileDialog dialog(this, QString::fromStdString(settings.title));
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setNameFilter(QString::fromStdString(settings.filter));
  dialog.selectFile(QString::fromStdString(settings.fileName));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    return std::nullopt;
  }
  return dialog.selectedFiles().constFirst().toStdString();
}

void Tbootloader::ShowNotice(const std::string& text) {
  FlushLog();
  if (hooks_.notice) {
    hooks_.notice(text);
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, windowTitle(), QString::fromStdString(text), QMessageBox::Ok,
                  isVisible() ? this : nullptr);
  box.exec();
}

}  // namespace vantro
