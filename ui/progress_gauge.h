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
  // Clamped to 0..100. The gauge is repainted with the window's next paint, and only when the
  // shown percentage or colour changes: the upload sets the same value thousands of times.
  void setProgress(int percent);
  QColor foreColour() const { return foreColour_; }
  void setForeColour(const QColor& colour);  // taken as opaque

  // Called at the end of every paint with what was painted; tests follow the gauge with it.
  std::function<void(int progress, QColor colour)> onPainted;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int progress_ = 0;
  QColor foreColour_;
};

}  // namespace vantro
