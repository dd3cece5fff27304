// The progress gauge of the upload: a horizontal bar over 0..100 with a white background, a
// one-pixel border, the filled part in the fore colour and the progress centred as "N%".
#pragma once

#include <QColor>
#include <QStaticText>
#include <QWidget>
#include <array>
#include <functional>

namespace vantro {

class ProgressGauge : public QWidget {
 public:
  explicit ProgressGauge(QWidget* parent = nullptr);

  int progress() const { return progress_; }
  void setProgress(int percent);  // clamped to 0..100
  QColor foreColour() const { return foreColour_; }
  void setForeColour(const QColor& colour);

  // Paints the gauge before returning, even while the user-interface thread is held and no
  // event is processed. A gauge already showing its current state is left alone: its pixels
  // would not change.
  //
  // The upload calls this a few hundred times per run. Going through QWidget::repaint() costs
  // its event and region machinery on every call, several times the painting itself, so the
  // gauge paints straight into the window's backing store and flushes that rectangle. This
  // relies on nothing lying above the gauge inside the window, which holds for its place in
  // the group box; where the window cannot be painted directly (not exposed yet) it falls
  // back to repaint().
  void paintNow();

  // Called at the end of every paint with what was painted; tests follow the gauge with it.
  std::function<void(int progress, QColor colour)> onPainted;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void Paint(QPainter& painter);

  // The texts "0%" to "100%", laid out once: painting a prepared text costs a fraction of
  // laying it out anew on every paint.
  const QStaticText& PercentText(int percent);

  std::array<QStaticText, 101> percentTexts_;
  QFont percentFont_;
  int progress_ = 0;
  QColor foreColour_;
  // What the last paint put on the screen; invalid while nothing of it is on the screen.
  bool painted_ = false;
  int paintedProgress_ = 0;
  QColor paintedColour_;
};

}  // namespace vantro
