// The window as it is created: settings, controls, fonts, layering, tab order, resizing, and
// the painting of the progress gauge: its look, a legible percentage, and repaints only when
// its look changes.
#include <QFontInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSizeGrip>
#include <QStatusBar>
#include <cstdlib>
#include <functional>

#include "ui/progress_gauge.h"
#include "under_wine.h"
#include "window_fixture.h"

namespace vantro::testing {
namespace {

// Checks the created window against fixed places, texts and fonts, then how it behaves when the
// log grows, the group box covers the buttons, the window is resized and the gauge is repainted.
// The WindowTest cases use the real window over the emulated device. The ProgressGaugeTest cases
// use a gauge without that window, and either render it into an image or record its paints through
// onPainted. The gauge numbers rest on a size of 305 by 17 with a one-pixel border, which leaves
// the inside columns 1 to 303.
struct ControlLayout {
  const char* name;
  const char* parent;
  QRect geometry;
  const char* text;
  int pixelHeight;
  bool bold;
};

// Tries each kind of control that carries a caption. Anything else, such as the log and the gauge,
// gives an empty string, which is what their rows in the table expect.
QString TextOf(QWidget* control) {
  if (auto* button = qobject_cast<QAbstractButton*>(control))
    return button->text();
  if (auto* label = qobject_cast<QLabel*>(control))
    return label->text();
  if (auto* box = qobject_cast<QGroupBox*>(control))
    return box->title();
  return {};
}

TEST_F(WindowTest, ControlsHaveTheirParentsPlacesTextsAndFonts) {
#ifdef _WIN32
  GTEST_SKIP() << "the pixel sizes and weights are those of the fonts on Linux; wine has others";
#endif
  CreateAndShowWindow();
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Vantro 3.5"));
  EXPECT_EQ(window->size(), QSize(569, 286));
  EXPECT_EQ(window->pos(), QPoint(414, 267));  // the outer edge, frame included
  EXPECT_EQ(QFontInfo(window->font()).pixelSize(), 11);
  EXPECT_EQ(window->font().families().value(0), QStringLiteral("MS Sans Serif"));

  const ControlLayout layout[] = {
      {"Button3", "bootloader", {108, 20, 361, 81}, "Activate Bootloader", 16, true},
      {"Button1", "bootloader", {108, 120, 361, 81}, "Detect Bootloader", 19, true},
      {"BootGroupBox", "bootloader", {8, 16, 553, 209}, "Bootloader functions", 11, false},
      {"BootGauge", "BootGroupBox", {16, 24, 305, 17}, "", 11, false},
      {"Label6", "BootGroupBox", {432, 144, 15, 24}, "V", 19, true},
      {"Memo18", "BootGroupBox", {16, 48, 305, 145}, "", 11, false},
      {"Button44", "BootGroupBox", {336, 168, 201, 25}, "2. Reset", 11, false},
      {"Button45", "BootGroupBox", {336, 112, 201, 33}, "1. Upload new Firmware", 13, true},
      {"TargetRadioGroup", "BootGroupBox", {336, 16, 201, 57}, "Target", 11, false},
      {"Button2", "bootloader", {344, 232, 201, 25}, "End", 11, false},
  };
  for (const ControlLayout& expected : layout) {
    SCOPED_TRACE(expected.name);
    QWidget* control = Control(expected.name);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->parentWidget()->objectName(), QString::fromLatin1(expected.parent));
    EXPECT_EQ(control->geometry(), expected.geometry);
    EXPECT_EQ(TextOf(control), QString::fromUtf8(expected.text));
    const QFontInfo font(control->font());
    EXPECT_EQ(font.pixelSize(), expected.pixelHeight);
    EXPECT_EQ(font.bold(), expected.bold);
  }

  // The target selection: one column, item 0 selected.
  auto* item0 = Control<QRadioButton>("TargetRadioGroupItem0");
  auto* item1 = Control<QRadioButton>("TargetRadioGroupItem1");
  ASSERT_TRUE(item0 && item1);
  EXPECT_EQ(item0->text(), QStringLiteral("PIC18F2550 / 4550"));
  EXPECT_EQ(item1->text(), QStringLiteral("PIC18F2455 / 4455"));
  EXPECT_TRUE(item0->isChecked());
  EXPECT_EQ(item0->x(), item1->x());
  EXPECT_LT(item0->y(), item1->y());
  EXPECT_EQ(window->SelectedTarget(), 0);
  window->SelectTarget(1);
  EXPECT_EQ(window->SelectedTarget(), 1);
  window->SelectTarget(-1);
  EXPECT_EQ(window->SelectedTarget(), -1);

  // The gauge at creation: hidden, 0, blue.
  EXPECT_FALSE(window->BootGauge->isVisibleTo(window.get()));
  EXPECT_EQ(window->BootGauge->progress(), 0);
  EXPECT_EQ(window->BootGauge->foreColour(), QColor(0, 0, 255));
  EXPECT_NE(window->findChild<QObject*>(QStringLiteral("OpenDialog1")), nullptr);
}

TEST_F(WindowTest, LogStartsWithItsFiveLinesAndIsAnEditableWrappingBox) {
  CreateAndShowWindow();
  QPlainTextEdit* log = window->Memo18;
  const auto lines = LogLines();
  // The range below reaches five lines in, so a shorter log has to stop the test here.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), kInitialLog);
  EXPECT_FALSE(log->isReadOnly());
  EXPECT_EQ(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(log->lineWrapMode(), QPlainTextEdit::WidgetWidth);

  // Text typed at the end stays; the next line of the program starts on a line of its own.
  log->moveCursor(QTextCursor::End);
  // The line of the first detection is the last one and has no line break after it, so the typed
  // text joins it as "V. 4abc". AppendLogLine must then begin a new line by itself.
  QTest::keyClicks(log, QStringLiteral("abc"));
  window->AppendLogLine("next");
  EXPECT_EQ(LastLogLines(2), (std::vector<std::string>{"-- Bootloader, V. 4abc", "next"}));

  // A long run of lines keeps the newest one in view.
  for (int i = 0; i < 40; ++i)
    window->AppendLogLine("line " + std::to_string(i));
  QScrollBar* bar = log->verticalScrollBar();
  // Without this check the next one would also pass on a log that never overflowed, with both
  // values 0.
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(WindowTest, GroupBoxCoversButton1AndButton3AndTakesTheirClicks) {
  // With no device the group box stays hidden at the start, which leaves Button1 open to the first
  // click.
  device.Detach();
  CreateAndShowWindow();
  window->SetButton3Visible(true);
  QSignalSpy button1Clicks(window->Button1, &QPushButton::clicked);
  QSignalSpy button3Clicks(window->Button3, &QPushButton::clicked);
  const QPoint button1Centre = window->Button1->geometry().center();
  const QPoint button3Centre = window->Button3->geometry().center();

  // Without the group box, a click there reaches Button1: detection runs and finds nothing.
  ClickAt(button1Centre);
  EXPECT_EQ(button1Clicks.count(), 1);
  // One of the two lines comes from the detection at creation, the other from the click.
  EXPECT_EQ(LastLogLines(2),
            (std::vector<std::string>{"##  NO device detected!", "##  NO device detected!"}));

  window->SetBootGroupBoxVisible(true);
  // The points include corners as well as centres, so a group box that covers the buttons only in
  // part would fail.
  for (QPoint point : {button1Centre, button3Centre, window->Button1->geometry().topLeft(),
                       window->Button3->geometry().bottomRight()}) {
    // Packs both coordinates into one number for the trace: the centre of Button1, (288, 160),
    // reads 288160.
    SCOPED_TRACE(point.x() * 1000 + point.y());
    QWidget* top = window->childAt(point);
    EXPECT_TRUE(top == window->BootGroupBox || window->BootGroupBox->isAncestorOf(top));
    ClickAt(point);
  }
  EXPECT_EQ(button1Clicks.count(), 1);
  EXPECT_EQ(button3Clicks.count(), 0);
  // The three lines are the empty one and the two detection results; a fourth would mean that a
  // click had reached Button1.
  EXPECT_EQ(LogLines().size(), kInitialLog.size() + 3);

  // Nothing of the buttons beneath shows through: the window looks the same without them.
  const QImage covered = window->grab().toImage();
  // Hiding the covered buttons must not change a single pixel compared with the picture taken just
  // before.
  window->Button1->hide();
  window->Button3->hide();
  EXPECT_EQ(window->grab().toImage(), covered);
  window->Button1->show();

  // Button45 lies above Label6 where the two touch.
  const QPoint touching = window->BootGroupBox->mapTo(window.get(), QPoint(440, 144));
  // Button45 covers rows 112 to 144 of the group box and Label6 starts at row 144, so at (440,
  // 144) they share exactly one row.
  EXPECT_EQ(window->childAt(touching), window->Button45);
}

TEST_F(WindowTest, TabOrderRunsFromTheLogThroughTheGroupBoxToTheWindowButtons) {
  CreateAndShowWindow();
  const QStringList expected = {
      "Memo18",  "Button44", "Button45", "TargetRadioGroupItem0", "TargetRadioGroupItem1",
      "Button1", "Button2",  "Button3"};
  QStringList chain;
  QWidget* widget = window->Memo18;
  // The focus chain is a ring, so the walk normally ends when it is back at the log. The size
  // limit ends it after nine names, one more than expected, which is enough to make the comparison
  // fail.
  do {
    // The chain also holds widgets that Tab does not stop at, such as labels, and these are
    // skipped.
    if ((widget->focusPolicy() & Qt::TabFocus) && window->isAncestorOf(widget)) {
      chain.append(widget->objectName());
    }
    widget = widget->nextInFocusChain();
  } while (widget != window->Memo18 && chain.size() <= expected.size());
  EXPECT_EQ(chain, expected);
}

TEST_F(WindowTest, StatusBarFollowsTheBottomAndTheWidthWhileTheControlsStay) {
  CreateAndShowWindow();
  QStatusBar* bar = window->StatusBar1;
  auto* panel0 = Control<QLabel>("StatusBar1Panel0");
  auto* panel1 = Control<QLabel>("StatusBar1Panel1");
  ASSERT_TRUE(panel0 && panel1);
  // The bar sits on the bottom edge: 263 + 23 = 286, the height of the window.
  EXPECT_EQ(bar->geometry(), QRect(0, 263, 569, 23));
  EXPECT_EQ(panel0->width(), 200);
  EXPECT_TRUE(panel0->text().isEmpty());
  EXPECT_TRUE(panel1->text().isEmpty());
  auto* grip = bar->findChild<QSizeGrip*>();
  ASSERT_NE(grip, nullptr);
  EXPECT_TRUE(grip->isVisible());
  EXPECT_GT(panel1->geometry().left(), panel0->geometry().right());
  // The last panel reaches up to the size grip at the right end.
  EXPECT_GT(panel1->geometry().right(), 569 - grip->width() - 12);

  // Places are remembered relative to each parent, so for Memo18 this checks its position inside
  // the group box.
  std::vector<QRect> before;
  const char* const others[] = {"Button3", "Button1", "BootGroupBox", "Button2", "Memo18"};
  for (const char* name : others)
    before.push_back(Control(name)->geometry());
  const int panel1Width = panel1->width();

  window->resize(800, 400);
  // Lets pending layout work finish before the new geometry is read.
  QApplication::processEvents();
  EXPECT_EQ(bar->geometry(), QRect(0, 377, 800, 23));
  EXPECT_EQ(panel0->width(), 200);
  // The first panel keeps its 200 pixels, so the last one takes the whole gain in width: 800 - 569
  // = 231.
  EXPECT_EQ(panel1->width(), panel1Width + 231);
  for (std::size_t i = 0; i < std::size(others); ++i) {
    EXPECT_EQ(Control(others[i])->geometry(), before[i]) << others[i];
  }

  window->SetStatusText(kFileNamePanel, "a.hex");
  window->SetStatusText(kLoadErrorPanel, "!! file load ERROR !!");
  EXPECT_EQ(panel0->text(), QStringLiteral("a.hex"));
  EXPECT_EQ(panel1->text(), QStringLiteral("!! file load ERROR !!"));
}

TEST_F(WindowTest, GaugeReachesTheScreenAtEachRepaintOfAnOperation) {
  CreateAndShowWindow();
  window->SetGaugeVisible(true);
  // Starts from an empty gauge, so that the probed pixel is known to be white before the change.
  window->SetGaugeProgress(0);
  window->RepaintGauge();
  const QPoint origin = window->BootGauge->mapTo(window.get(), QPoint(0, 0));
  // Reads from the screen and not through the widget's own grab, which would paint the gauge anew
  // and so hide a missing repaint.
  const auto screenPixel = [&](int x, int y) {
    return window->screen()
        ->grabWindow(window->winId())
        .toImage()
        .pixelColor(origin + QPoint(x, y));
  };
  ASSERT_EQ(screenPixel(76, 3), QColor(Qt::white));

  // Where an operation repaints the gauge, the window paints: the new look is on the screen
  // when the call returns.
  window->SetGaugeColour(GaugeColour::Red);
  window->SetGaugeProgress(50);
  window->RepaintGauge();
  // No events are processed between the repaint and this check, so a paint that was merely queued
  // would fail here. At 50 percent the filled part ends at column 151: column 76 lies inside it
  // and 228 beyond it, both clear of the text in the middle.
  EXPECT_EQ(screenPixel(76, 3), QColor(255, 0, 0));
  EXPECT_EQ(screenPixel(228, 3), QColor(Qt::white));
  EXPECT_EQ(screenPixel(0, 0), QColor(Qt::black));
  // Just outside the gauge, the group box is untouched.
  EXPECT_EQ(screenPixel(-1, 3), screenPixel(-1, 20));
}

struct GaugeCase {
  int progress;
  QColor colour;
};

TEST(ProgressGaugeTest, PaintsTheFilledPartTheBorderAndTheCentredPercentage) {
  for (const GaugeCase& c : {GaugeCase{0, QColor(0, 0, 255)}, GaugeCase{50, QColor(0, 128, 0)},
                             GaugeCase{100, QColor(255, 0, 0)}}) {
    SCOPED_TRACE(c.progress);
    ProgressGauge gauge;
    gauge.resize(305, 17);
    gauge.setProgress(c.progress);
    gauge.setForeColour(c.colour);
    QImage image(gauge.size(), QImage::Format_RGB32);
    // Magenta is a colour the gauge is never given, so a pixel it leaves unpainted fails the
    // checks below.
    image.fill(Qt::magenta);
    gauge.render(&image);

    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::black));     // border
    EXPECT_EQ(image.pixelColor(304, 16), QColor(Qt::black));  // border
    const QColor left = image.pixelColor(3, 8);
    const QColor right = image.pixelColor(300, 8);
    EXPECT_EQ(left, c.progress > 0 ? c.colour : QColor(Qt::white));
    EXPECT_EQ(right, c.progress == 100 ? c.colour : QColor(Qt::white));
    // The filled part takes 303 * 50 / 100 = 151 columns in whole numbers. Starting at column 1 it
    // ends at 151, and 152 is the first white one.
    if (c.progress == 50) {
      // The edge of the filled part lies halfway across the inside.
      EXPECT_EQ(image.pixelColor(151, 2), c.colour);
      EXPECT_EQ(image.pixelColor(152, 2), QColor(Qt::white));
    }

    // The text: pixels of neither the bar nor the background, or of the other one, in the
    // middle of the gauge only.
    int textPixels = 0;
    // Scans the inside less one pixel on each side, so that the border is never counted as text.
    for (int x = 2; x < 303; ++x) {
      for (int y = 2; y < 15; ++y) {
        // At 50 percent the expected base changes after column 151; at 0 it is white everywhere
        // and at 100 it is the bar's colour everywhere.
        const bool filledSide = x <= 151 && c.progress >= 50;
        const QColor base = (c.progress == 100 || filledSide) ? c.colour : QColor(Qt::white);
        if (image.pixelColor(x, y) != base) {
          ++textPixels;
          // The middle of the gauge is column 152, and the text has to stay within columns 121 to
          // 184 around it.
          EXPECT_GT(x, 120);
          EXPECT_LT(x, 185);
        }
      }
    }
    // Guards against a gauge that paints no text, for which the position checks above would never
    // run.
    EXPECT_GT(textPixels, 10);
  }
}

// The gauge as it paints itself, on an image.
QImage RenderGauge(int progress, const QColor& colour) {
  ProgressGauge gauge;
  gauge.resize(305, 17);
  gauge.setProgress(progress);
  gauge.setForeColour(colour);
  QImage image(gauge.size(), QImage::Format_RGB32);
  image.fill(Qt::magenta);
  gauge.render(&image);
  return image;
}

// Sums the differences of the three channels, from 0 for equal colours to 765 between black and
// white. White against pure blue gives 255 + 255 = 510.
int ColourDistance(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
         std::abs(a.blue() - b.blue());
}

TEST(ProgressGaugeTest, PercentageIsReadableOverTheBarAndOverTheBackground) {
  if (UnderWine() && QGuiApplication::platformName() == QStringLiteral("windows")) {
    GTEST_SKIP() << "the strokes' weight is that of the fonts on Linux; wine's windows platform "
                    "draws the text in a thinner, smoothed face";
  }
  struct Case {
    int progress;
    bool textOverBar;         // some of the text lies over the filled part
    bool textOverBackground;  // and some over the white background
  };
  const Case cases[] = {{0, false, true}, {6, false, true}, {50, true, true}, {100, true, false}};
  for (const QColor& colour : {QColor(0, 0, 255), QColor(0, 128, 0), QColor(255, 0, 0)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(colour.name().toStdString() + " " + std::to_string(c.progress));
      const QImage image = RenderGauge(c.progress, colour);
      const int edge = 1 + 303 * c.progress / 100;  // first column of the background
      // Text pixels that stand out clearly from what lies beneath them, on either side.
      int overBar = 0;
      int overBackground = 0;
      for (int x = 100; x < 205; ++x) {
        for (int y = 2; y < 15; ++y) {
          const bool onBar = x < edge;
          const QColor beneath = onBar ? colour : QColor(Qt::white);
          if (ColourDistance(image.pixelColor(x, y), beneath) >= 400) {
            ++(onBar ? overBar : overBackground);
          }
        }
      }
      EXPECT_EQ(overBar >= 6, c.textOverBar) << overBar;
      EXPECT_EQ(overBackground >= 6, c.textOverBackground) << overBackground;
    }
  }
}

TEST(ProgressGaugeTest, RepaintsOnlyWhenTheShownPercentageOrColourChanges) {
  QWidget box;
  box.resize(400, 100);
  ProgressGauge gauge(&box);
  gauge.setGeometry(16, 24, 305, 17);
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
  // The first paint after showing must be over before the hook below is set, or it would be
  // counted as a change.
  QApplication::processEvents();
  std::vector<int> painted;
  gauge.onPainted = [&](int progress, QColor) { painted.push_back(progress); };

  struct Step {
    const char* name;
    std::function<void()> change;
    // The whole list since the start, not only what this step added.
    std::vector<int> paintedAfter;
  };
  // The steps build on each other and must stay in this order. "Same colour", for example, sets
  // the blue that the gauge has had since creation, and "100 again" relies on 150 having been
  // stored as 100.
  const Step steps[] = {
      {"new percentage", [&] { gauge.setProgress(6); }, {6}},
      {"same percentage", [&] { gauge.setProgress(6); }, {6}},
      {"same colour", [&] { gauge.setForeColour(QColor(0, 0, 255)); }, {6}},
      {"new colour", [&] { gauge.setForeColour(Qt::red); }, {6, 6}},
      {"clamped to 100", [&] { gauge.setProgress(150); }, {6, 6, 100}},
      {"100 again", [&] { gauge.setProgress(100); }, {6, 6, 100}},
      {"both, once",
       [&] {
         // Both changes are made before events are processed, so they must end in one paint.
         gauge.setProgress(7);
         gauge.setForeColour(Qt::green);
       },
       {6, 6, 100, 7}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    QApplication::processEvents();
    EXPECT_EQ(painted, step.paintedAfter);
  }
}

}  // namespace
}  // namespace vantro::testing
