// The progress gauge of the upload: a horizontal bar over 0..100 with a white background, a
// one-pixel border, the filled part in the fore colour and the progress centred as "N%".
#pragma once

#include <QColor>
#include <QWidget>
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
  void paintNow();

  // Called at the end of every paint with what was painted; tests follow the gauge with it.
  std::function<void(int progress, QColor colour)> onPainted;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int progress_ = 0;
  QColor foreColour_;
  // What the last paint put on the screen; invalid while nothing of it is on the screen.
  bool painted_ = false;
  int paintedProgress_ = 0;
  QColor paintedColour_;
};

}  // namespace vantro
