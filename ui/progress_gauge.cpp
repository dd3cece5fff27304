#include "ui/progress_gauge.h"

#include <QPainter>
#include <algorithm>

namespace vantro {

ProgressGauge::ProgressGauge(QWidget* parent) : QWidget(parent), foreColour_(Qt::blue) {
  // The gauge covers its whole rectangle on every paint.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void ProgressGauge::setProgress(int percent) {
  const int clamped = std::clamp(percent, 0, 100);
  if (clamped != progress_) {
    progress_ = clamped;
    update();
  }
}

void ProgressGauge::setForeColour(const QColor& colour) {
  const QColor opaque = colour.toRgb();
  if (opaque.rgb() != foreColour_.rgb()) {
    foreColour_ = QColor(opaque.rgb());
    update();
  }
}

void ProgressGauge::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  const QRect outer = rect();
  painter.fillRect(outer, Qt::white);
  painter.setPen(Qt::black);
  painter.drawRect(outer.adjusted(0, 0, -1, -1));  // the one-pixel border

  const QRect inside = outer.adjusted(1, 1, -1, -1);
  const int filledWidth = inside.width() * progress_ / 100;
  const QRect bar(inside.left(), inside.top(), filledWidth, inside.height());
  const QRect rest(inside.left() + filledWidth, inside.top(), inside.width() - filledWidth,
                   inside.height());
  painter.fillRect(bar, foreColour_);

  // The percentage, centred: in the background colour over the filled part and in the fore
  // colour over the background, so that it stays legible wherever the edge of the bar runs
  // through it.
  const QString text = QString::number(progress_) + QLatin1Char('%');
  painter.setClipRect(bar);
  painter.setPen(Qt::white);
  painter.drawText(inside, Qt::AlignCenter, text);
  painter.setClipRect(rest);
  painter.setPen(foreColour_);
  painter.drawText(inside, Qt::AlignCenter, text);
  painter.end();

  if (onPainted) {
    onPainted(progress_, foreColour_);
  }
}

}  // namespace vantro
