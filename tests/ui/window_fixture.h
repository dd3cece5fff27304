// The real window over the emulated device on its virtual clock, with its dialogs and boxes
// answered by the test and every click delivered through the window system at a point of the
// window, so that the control that lies on top at that point receives it.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulated_device.h"
#include "emulator/emulated_library.h"
#include "ui/bootloader_window.h"

namespace vantro::testing {

inline const std::vector<std::string> kInitialLog = {
    "Upload new Firmware",
    "=================",
    "",
    "press the \"Upload new Firmware\" button to select the HEX",
    "-File with the new firmware (e.g. xxxx.hex)",
};

// The initial lines followed by the given ones.
inline std::vector<std::string> LogAfterInitialLines(std::vector<std::string> lines) {
  std::vector<std::string> log = kInitialLog;
  log.insert(log.end(), lines.begin(), lines.end());
  return log;
}

class WindowTest : public ::testing::Test {
 protected:
  // Builds the window over the device as it is now; FormCreate runs inside.
  void CreateWindow() {
    WindowHooks hooks;
    hooks.openDialog = [this](const OpenDialogSettings& settings) -> std::optional<std::string> {
      dialogs.push_back(settings);
      if (dialogAnswers.empty())
        return std::nullopt;
      auto answer = dialogAnswers.front();
      dialogAnswers.pop_front();
      return answer;
    };
    hooks.notice = [this](const std::string& text) {
      notices.push_back(text);
      // Inside FormCreate the window is reachable only through `bootloader`.
      windowShownAtNotice.push_back(bootloader != nullptr && bootloader->isVisible());
    };
    hooks.exceptionBox = [this](const std::string& text) { exceptionBoxes.push_back(text); };
    hooks.eventsHandled = [this] {
      if (eventsHandled)
        eventsHandled();
    };
    window = std::make_unique<Tbootloader>(library, device.clock(), std::move(hooks));
  }

  void ShowWindow() {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }

  void CreateAndShowWindow() {
    CreateWindow();
    ShowWindow();
  }

  template <typename T = QWidget>
  T* Control(const char* name) {
    T* control = window->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(control, nullptr) << name;
    return control;
  }

  // A left click at a point of the window's client area, delivered to whatever lies there.
  void ClickAt(QPoint point) {
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, point);
  }

  // A click at the centre of the named control, as a user would aim it.
  void Click(const char* name) {
    QWidget* control = Control(name);
    ASSERT_NE(control, nullptr);
    ClickAt(control->mapTo(window.get(), control->rect().center()));
  }

  // True when the control is shown and is what lies on top at its centre.
  bool Seen(QWidget* control) {
    if (!control->isVisible())
      return false;
    const QPoint centre = control->mapTo(window.get(), control->rect().center());
    QWidget* top = window->childAt(centre);
    return top == control || control->isAncestorOf(top);
  }

  std::vector<std::string> SeenControls() {
    std::vector<std::string> seen;
    for (const char* name :
         {"Button3", "StatusBar1", "Button1", "BootGroupBox", "BootGauge", "Label6", "Memo18",
          "Button44", "Button45", "TargetRadioGroup", "Button2"}) {
      if (Seen(Control(name)))
        seen.push_back(name);
    }
    return seen;
  }

  std::vector<std::string> LogLines() {
    const QStringList lines = window->Memo18->toPlainText().split(QLatin1Char('\n'));
    std::vector<std::string> result;
    for (const QString& line : lines)
      result.push_back(line.toStdString());
    return result;
  }

  std::vector<std::string> LastLogLines(std::size_t count) {
    const auto lines = LogLines();
    return {lines.end() - static_cast<std::ptrdiff_t>(std::min(count, lines.size())), lines.end()};
  }

  EmulatedDevice device{Chip::Pic18F4550, 4, DeviceMode::Bootloader};
  EmulatedLibrary library{device};
  std::unique_ptr<Tbootloader> window;

  std::deque<std::optional<std::string>> dialogAnswers;
  std::vector<OpenDialogSettings> dialogs;
  std::vector<std::string> notices;
  std::vector<bool> windowShownAtNotice;
  std::vector<std::string> exceptionBoxes;
  // Called where the window handles its events during an operation.
  std::function<void()> eventsHandled;
};

}  // namespace vantro::testing
