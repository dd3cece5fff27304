#include "ui/progress_gauge.h"

#include <QPainter>
#include <algorithm>

namespace vantro {

ProgressGauge::ProgressGauge(QWidget* parent) : QWidget(parent), foreColour_(Qt::blue) {
  // The gauge covers its whole rectangle on every paint.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void ProgressGauge::setProgress(int percent) {
  progress_ = std::clamp(percent, 0, 100);
}

void ProgressGauge::setForeColour(const QColor& colour) {
  foreColour_ = colour;
}

void ProgressGauge::paintNow() {
  if (painted_ && paintedProgress_ == progress_ && paintedColour_ == foreColour_) {
    return;
  }
  repaint();
}

void ProgressGauge::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  const QRect outer = rect();
  painter.fillRect(outer, Qt::white);
  painter.setPen(QColor(Qt::black));
  painter.drawRect(outer.adjusted(0, 0, -1, -1));

  const QRect inner = outer.adjusted(1, 1, -1, -1);
  const int filledWidth = inner.width() * progress_ / 100;
  const QRect filled(inner.left(), inner.top(), filledWidth, inner.height());
  painter.fillRect(filled, foreColour_);

  // The text reads in the fore colour over the background and in the background colour over
  // the filled part, so it stays legible wherever the edge of the bar runs through it.
  const QString text = QString::number(progress_) + QLatin1Char('%');
  painter.setClipRect(inner.adjusted(filledWidth, 0, 0, 0));
  painter.setPen(foreColour_);
  painter.drawText(inner, Qt::AlignCenter, text);
  painter.setClipRect(filled);
  painter.setPen(QColor(Qt::white));
  painter.drawText(inner, Qt::AlignCenter, text);

  painted_ = true;
  paintedProgress_ = progress_;
  paintedColour_ = foreColour_;
  if (onPainted) {
    onPainted(progress_, foreColour_);
  }
}

void ProgressGauge::hideEvent(QHideEvent* event) {
  painted_ = false;
  QWidget::hideEvent(event);
}

}  // namespace vantro
