// The program's one window, Tbootloader: the buttons that start the bootloader operations, the
// group box with the bootloader functions, the operation log, the progress gauge, the target
// selection and the status bar. Its buttons call the window's handlers (ui/window_handlers.h),
// which drive its controls through the port it implements (ui/window_port.h); every handler
// runs inside one guard that shows a failure in the exception box.
//
// While an operation runs the window stays alive on the same thread: where the operation
// repaints the gauge and throughout the hand-over's wait, the window puts the new log lines on
// the screen and handles its pending events except user input, so that the gauge moves and
// the desktop sees a window that answers. User input stays held until the operation has ended;
// a handler that is invoked meanwhile all the same (a click delivered in the window's event
// processing) is queued and runs after it, and a request to close the window waits for the
// end of the operation. No operation starts inside another.
#pragma once

#include <QMainWindow>
#include <QStringList>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "core/device_clock.h"
#include "operations/session.h"
#include "ui/window_handlers.h"
#include "ui/window_port.h"

class QButtonGroup;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QStatusBar;

namespace vantro {

class ProgressGauge;

// The file-open dialog as the upload sets it up: filter, title and initial file name, set
// before each run. The Qt dialog itself exists only while it is shown.
class OpenDialog : public QObject {
 public:
  explicit OpenDialog(QObject* owner);
  OpenDialogSettings settings;
};

// Stand-ins for the modal dialogs, for tests and the screenshot driver. An empty function
// leaves the real dialog in place.
struct WindowHooks {
  // Answers the file-open dialog: the chosen file's full path, or nothing for "cancel".
  std::function<std::optional<std::string>(const OpenDialogSettings&)> openDialog;
  // Takes the notice box's text; returning is closing the box.
  std::function<void(const std::string&)> notice;
  // Takes the exception box's message; returning is closing the box.
  std::function<void(const std::string&)> exceptionBox;
  // Called each time the window has handled its pending events while an operation runs.
  std::function<void()> eventsHandled;
};

class Tbootloader : public QMainWindow, public WindowPort {
  Q_OBJECT

 public:
  // Creates the window with all its controls, makes it the program's `bootloader` and, as the
  // last step of its creation, runs FormCreate, that is the first detection. The window is not
  // shown yet. The waits of the operations run on the device's clock, or on the wall clock for
  // a real device.
  Tbootloader(UsbLibrary& library, DeviceClock& clock, WindowHooks hooks = {});
  explicit Tbootloader(UsbLibrary& library, WindowHooks hooks = {});
  ~Tbootloader() override;

  // The controls, in the order of declaration.
  QGroupBox* BootGroupBox;
  ProgressGauge* BootGauge;
  QLabel* Label6;
  QPlainTextEdit* Memo18;
  QPushButton* Button44;
  QPushButton* Button45;
  QStatusBar* StatusBar1;
  OpenDialog* OpenDialog1;
  QPushButton* Button1;
  QPushButton* Button2;
  QGroupBox* TargetRadioGroup;
  QPushButton* Button3;

  // The methods: each delegates to the window's handler of the operation of the same name.
  void CheckForUsbKolvat();
  void Button45Click();
  void Button44Click();
  void FormCreate();
  void Button1Click();
  void Button2Click();
  void Button3Click();

  // The operation log's two routines, on this window's log.
  void LogError(const std::string& text);
  void LogInfo(const std::string& text);

  // True while a handler runs.
  bool operationRunning() const { return handlerDepth_ > 0; }

  // The program-wide state of this run.
  Session& session() { return handlers_.session(); }
  WindowHooks& hooks() { return hooks_; }
  // The text of status panel 0 or 1.
  QString StatusText(int panel) const;

  // The port of the controls, for the handlers.
  void AppendLogLine(const std::string& line) override;
  void SetStatusText(int panel, const std::string& text) override;
  std::string StatusTextOf(int panel) const override;
  void SetBootGroupBoxVisible(bool visible) override;
  void SetButton3Visible(bool visible) override;
  void SetButton3Enabled(bool enabled) override;
  int SelectedTarget() const override;
  void SelectTarget(int index) override;
  void SetGaugeVisible(bool visible) override;
  void SetGaugeColour(GaugeColour colour) override;
  void SetGaugeProgress(int percent) override;
  void RepaintGauge() override;
  std::optional<std::string> RunOpenDialog(const OpenDialogSettings& settings) override;
  void ShowNotice(const std::string& text) override;
  // The hand-over's wait: on the device's clock, handling events at least every kWaitSlice.
  void WaitForDevice(std::chrono::milliseconds duration) override;

  // The longest stretch of device time that the hand-over's wait lets pass without handling
  // the window's events.
  static constexpr std::chrono::milliseconds kWaitSlice{40};

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  using Handler = void (Tbootloader::*)();

  void CreateControls();
  void SetTabOrder();
  void WireEvents();
  // Runs a handler; a failure that escapes it ends it and is shown in the exception box. While
  // another handler runs, the handler is queued instead and runs when that one has ended.
  void RunGuarded(Handler handler);
  void RunQueuedHandlers();
  // Puts the collected log lines on the screen and handles the pending events but user input.
  void HandleEventsWhileRunning();
  void ShowExceptionBox(const std::string& message);
  // Puts the collected lines into the log and scrolls to the last one.
  void FlushLog();

  WindowHooks hooks_;
  DeviceClock& clock_;
  WindowHandlers handlers_;
  std::array<QLabel*, 2> statusPanels_{};
  std::array<QRadioButton*, 2> targetItems_{};
  QButtonGroup* targetButtons_ = nullptr;
  // Lines appended while a handler runs are collected and put into the log in one go where the
  // window next handles its events, when the handler ends, or before a box or the file dialog
  // opens: nothing repaints the log in between, and one insertion of many lines costs a third
  // of inserting them one by one.
  int handlerDepth_ = 0;
  QStringList pendingLogLines_;
  // Handlers invoked while another ran, in order; an empty entry stands for a request to close.
  std::deque<Handler> queuedHandlers_;
  // Set while "End" closes the window: its own handler does not hold the close back.
  bool ending_ = false;
};

// The program's one window; set before FormCreate runs and valid until the program ends.
extern Tbootloader* bootloader;

}  // namespace vantro
