#include "ui/progress_gauge.h"

#include <QBackingStore>
#include <QPainter>
#include <QWindow>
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
  QBackingStore* store = backingStore();
  QWidget* top = window();
  QWindow* handle = top->windowHandle();
  if (!isVisible() || !updatesEnabled() || store == nullptr || handle == nullptr ||
      !handle->isExposed() || store->paintDevice() == nullptr) {
    repaint();
    return;
  }
  const QRect area(mapTo(top, QPoint(0, 0)), size());
  store->beginPaint(QRegion(area));
  {
    QPainter painter(store->paintDevice());
    painter.setClipRect(area);
    painter.translate(area.topLeft());
    painter.setFont(font());
    Paint(painter);
  }
  store->endPaint();
  store->flush(QRegion(area), handle);
}

void ProgressGauge::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setFont(font());
  Paint(painter);
}

void ProgressGauge::Paint(QPainter& painter) {
  const QRect outer = rect();
  // The border as a filled rectangle under the white inside: stroking an outline costs more
  // than the rest of the paint together.
  const QRect inner = outer.adjusted(1, 1, -1, -1);
  painter.fillRect(outer, Qt::black);
  painter.fillRect(inner, Qt::white);
  const int filledWidth = inner.width() * progress_ / 100;
  const QRect filled(inner.left(), inner.top(), filledWidth, inner.height());
  painter.fillRect(filled, foreColour_);

  // The text reads in the fore colour over the background and in the background colour over
  // the filled part, so it stays legible wherever the edge of the bar runs through it.
  const QStaticText& text = PercentText(progress_);
  const QSizeF textSize = text.size();
  const QPointF textAt(inner.left() + (inner.width() - textSize.width()) / 2.0,
                       inner.top() + (inner.height() - textSize.height()) / 2.0);
  const double edge = inner.left() + filledWidth;
  if (edge <= textAt.x()) {
    painter.setPen(foreColour_);
    painter.drawStaticText(textAt, text);
  } else if (edge >= textAt.x() + textSize.width()) {
    painter.setPen(QColor(Qt::white));
    painter.drawStaticText(textAt, text);
  } else {  // the edge runs through the text: each side in its own colour
    painter.save();
    painter.setClipRect(inner.adjusted(filledWidth, 0, 0, 0), Qt::IntersectClip);
    painter.setPen(foreColour_);
    painter.drawStaticText(textAt, text);
    painter.restore();
    painter.setClipRect(filled, Qt::IntersectClip);
    painter.setPen(QColor(Qt::white));
    painter.drawStaticText(textAt, text);
  }

  painted_ = true;
  paintedProgress_ = progress_;
  paintedColour_ = foreColour_;
  if (onPainted) {
    onPainted(progress_, foreColour_);
  }
}

const QStaticText& ProgressGauge::PercentText(int percent) {
  if (font() != percentFont_) {
    // A new font makes every prepared text stale.
    percentTexts_.fill(QStaticText());
    percentFont_ = font();
  }
  QStaticText& text = percentTexts_[static_cast<std::size_t>(percent)];
  if (text.text().isEmpty()) {
    text.setText(QString::number(percent) + QLatin1Char('%'));
    text.setTextFormat(Qt::PlainText);
    text.prepare(QTransform(), font());
  }
  return text;
}

void ProgressGauge::hideEvent(QHideEvent* event) {
  painted_ = false;
  QWidget::hideEvent(event);
}

}  // namespace vantro
