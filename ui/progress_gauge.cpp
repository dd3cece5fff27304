#include "ui/progress_gauge.h"

#include <QBackingStore>
#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QWindow>
#include <algorithm>
#include <cstring>

namespace vantro {
namespace {

constexpr std::uint32_t kBlack = 0xFF000000U;
constexpr std::uint32_t kWhite = 0xFFFFFFFFU;
constexpr std::size_t kPercentGlyph = 10;

// Ink over a base colour with the given coverage, channel by channel.
std::uint32_t Blend(std::uint32_t base, std::uint32_t ink, std::uint32_t coverage) {
  const std::uint32_t rest = 255U - coverage;
  std::uint32_t result = 0xFF000000U;
  for (const unsigned shift : {0U, 8U, 16U}) {
    const std::uint32_t mixed =
        (((base >> shift) & 0xFFU) * rest + ((ink >> shift) & 0xFFU) * coverage + 127U) / 255U;
    result |= mixed << shift;
  }
  return result;
}

// The backing store's image where its pixels can be written one by one: 32 bits each, opaque
// or premultiplied (the same word for an opaque colour), one pixel per device pixel.
QImage* DirectImage(QPaintDevice* device, const QRect& area) {
  if (device == nullptr || device->devType() != QInternal::Image) {
    return nullptr;
  }
  auto* image = static_cast<QImage*>(device);
  const QImage::Format format = image->format();
  const bool plain = format == QImage::Format_RGB32 || format == QImage::Format_ARGB32 ||
                     format == QImage::Format_ARGB32_Premultiplied;
  if (!plain || image->devicePixelRatio() != 1.0 || !image->rect().contains(area)) {
    return nullptr;
  }
  return image;
}

}  // namespace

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
  const QRegion region(area);
  store->beginPaint(region);
  if (QImage* image = DirectImage(store->paintDevice(), area)) {
    auto* pixels = reinterpret_cast<std::uint32_t*>(image->scanLine(area.top())) + area.left();
    Compose(pixels, image->bytesPerLine() / 4);
  } else {
    QPainter painter(store->paintDevice());
    painter.setClipRect(area);
    painter.translate(area.topLeft());
    frame_ = QImage(size(), QImage::Format_RGB32);
    Compose(reinterpret_cast<std::uint32_t*>(frame_.bits()), frame_.bytesPerLine() / 4);
    painter.drawImage(0, 0, frame_);
  }
  store->endPaint();
  store->flush(region, handle);
  Painted();
}

void ProgressGauge::paintEvent(QPaintEvent* /*event*/) {
  if (frame_.size() != size()) {
    frame_ = QImage(size(), QImage::Format_RGB32);
  }
  Compose(reinterpret_cast<std::uint32_t*>(frame_.bits()), frame_.bytesPerLine() / 4);
  QPainter painter(this);
  painter.drawImage(0, 0, frame_);
  Painted();
}

void ProgressGauge::Compose(std::uint32_t* pixels, qsizetype stride) {
  const int w = width();
  const int h = height();
  if (w <= 0 || h <= 0) {
    return;
  }
  const auto row = [&](int y) { return pixels + y * stride; };
  const std::uint32_t fore = foreColour_.rgb();
  const std::size_t rowBytes = static_cast<std::size_t>(w) * sizeof(std::uint32_t);
  // The border, then the inside: the filled part from the left, white after it. All inner
  // rows are alike, so one is built and copied.
  std::fill_n(row(0), w, kBlack);
  if (h > 1) {
    std::memcpy(row(h - 1), row(0), rowBytes);
  }
  const int innerWidth = w - 2;
  const int innerHeight = h - 2;
  if (innerWidth <= 0 || innerHeight <= 0) {
    return;
  }
  const int filledWidth = innerWidth * progress_ / 100;
  std::uint32_t* first = row(1);
  first[0] = kBlack;
  std::fill_n(first + 1, filledWidth, fore);
  std::fill_n(first + 1 + filledWidth, innerWidth - filledWidth, kWhite);
  first[w - 1] = kBlack;
  for (int y = 2; y <= innerHeight; ++y) {
    std::memcpy(row(y), first, rowBytes);
  }

  // The percentage, centred. It reads in the fore colour over the background and in the
  // background colour over the filled part, so it stays legible wherever the edge of the bar
  // runs through it.
  PrepareGlyphs();
  std::array<const Glyph*, 4> text{};
  std::size_t count = 0;
  if (progress_ >= 100) {
    text[count++] = &glyphs_[static_cast<std::size_t>(progress_ / 100)];
  }
  if (progress_ >= 10) {
    text[count++] = &glyphs_[static_cast<std::size_t>(progress_ / 10 % 10)];
  }
  text[count++] = &glyphs_[static_cast<std::size_t>(progress_ % 10)];
  text[count++] = &glyphs_[kPercentGlyph];
  int textWidth = 0;
  for (std::size_t i = 0; i < count; ++i) {
    textWidth += text[i]->advance;
  }
  int penX = 1 + (innerWidth - textWidth) / 2;
  const int baseline = 1 + (innerHeight - textHeight_) / 2 + textAscent_;
  const int edge = 1 + filledWidth;  // the first column of the background
  PrepareInk(fore);
  for (std::size_t i = 0; i < count; ++i) {
    const Glyph& glyph = *text[i];
    for (const Ink& ink : glyph.pixels) {
      const int x = penX + ink.x;
      const int y = baseline + ink.y;
      if (x < 1 || x >= w - 1 || y < 1 || y >= h - 1) {
        continue;  // the text reaches beyond the inside of a tiny gauge
      }
      row(y)[x] = x < edge ? inkOnBar_[ink.coverage] : inkOnBackground_[ink.coverage];
    }
    penX += glyph.advance;
  }
}

void ProgressGauge::PrepareGlyphs() {
  if (glyphsReady_) {
    return;
  }
  const QFont& gaugeFont = font();
  const QFontMetrics metrics(gaugeFont);
  textAscent_ = metrics.ascent();
  textHeight_ = metrics.height();
  for (std::size_t i = 0; i < glyphs_.size(); ++i) {
    const QChar character =
        i == kPercentGlyph ? QLatin1Char('%') : QChar(static_cast<char16_t>(u'0' + i));
    // A pixel of room on each side for antialiasing beyond the tight bounds.
    const QRect bounds = metrics.boundingRect(character).adjusted(-1, -1, 1, 1);
    QImage ink(bounds.size(), QImage::Format_ARGB32_Premultiplied);
    ink.fill(Qt::transparent);
    {
      QPainter painter(&ink);
      painter.setFont(gaugeFont);
      painter.setPen(Qt::black);
      painter.drawText(-bounds.left(), -bounds.top(), QString(character));
    }
    Glyph& glyph = glyphs_[i];
    glyph.advance = metrics.horizontalAdvance(character);
    glyph.pixels.clear();
    for (int y = 0; y < ink.height(); ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(ink.constScanLine(y));
      for (int x = 0; x < ink.width(); ++x) {
        const int coverage = qAlpha(line[x]);
        if (coverage != 0) {
          glyph.pixels.push_back(Ink{static_cast<std::int16_t>(bounds.left() + x),
                                     static_cast<std::int16_t>(bounds.top() + y),
                                     static_cast<std::uint8_t>(coverage)});
        }
      }
    }
  }
  glyphsReady_ = true;
}

void ProgressGauge::PrepareInk(std::uint32_t fore) {
  if (inkReady_ && inkColour_ == fore) {
    return;
  }
  for (std::uint32_t coverage = 0; coverage < 256; ++coverage) {
    inkOnBar_[coverage] = Blend(fore, kWhite, coverage);
    inkOnBackground_[coverage] = Blend(kWhite, fore, coverage);
  }
  inkColour_ = fore;
  inkReady_ = true;
}

void ProgressGauge::Painted() {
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

void ProgressGauge::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) {
    glyphsReady_ = false;  // a new font makes every rasterised character stale
  }
  QWidget::changeEvent(event);
}

}  // namespace vantro
