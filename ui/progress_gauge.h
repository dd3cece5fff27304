// The progress gauge of the upload: a horizontal bar over 0..100 with a white background, a
// one-pixel border, the filled part in the fore colour and the progress centred as "N%".
#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace vantro {

class ProgressGauge : public QWidget {
 public:
  explicit ProgressGauge(QWidget* parent = nullptr);

  int progress() const { return progress_; }
  void setProgress(int percent);  // clamped to 0..100
  QColor foreColour() const { return foreColour_; }
  void setForeColour(const QColor& colour);  // taken as opaque

  // Paints the gauge before returning, even while the user-interface thread is held and no
  // event is processed. A gauge already showing its current state is left alone: its pixels
  // would not change.
  //
  // The upload calls this a few hundred times per run. Going through QWidget::repaint() costs
  // its event and region machinery on every call, several times the painting itself, so the
  // gauge writes its pixels straight into the window's backing store and flushes that
  // rectangle. This relies on nothing lying above the gauge inside the window, which holds for
  // its place in the group box; where the window cannot be painted directly (not exposed yet)
  // it falls back to repaint().
  void paintNow();

  // Called at the end of every paint with what was painted; tests follow the gauge with it.
  std::function<void(int progress, QColor colour)> onPainted;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // One character of the percentage in the gauge's font, rasterised once per font, as any
  // glyph cache does: its inked pixels, each with its place from the pen position on the
  // baseline and its coverage (1 barely touched, 255 full ink).
  struct Ink {
    std::int16_t x;
    std::int16_t y;
    std::uint8_t coverage;
  };
  struct Glyph {
    int advance = 0;
    std::vector<Ink> pixels;
  };

  // Writes the whole gauge, as it looks now, into 32-bit opaque pixels: `pixels` is the
  // gauge's top-left pixel and `stride` the distance between rows, in pixels.
  void Compose(std::uint32_t* pixels, qsizetype stride);
  void PrepareGlyphs();
  // The text's pixel for each coverage, over the bar and over the background, in a fore
  // colour: the upload shows thousands of text pixels in the same two or three colours.
  void PrepareInk(std::uint32_t fore);
  void Painted();

  std::array<Glyph, 11> glyphs_;  // "0" to "9", then "%"
  bool glyphsReady_ = false;
  int textAscent_ = 0;
  int textHeight_ = 0;
  std::array<std::uint32_t, 256> inkOnBar_{};
  std::array<std::uint32_t, 256> inkOnBackground_{};
  std::uint32_t inkColour_ = 0;
  bool inkReady_ = false;
  // The gauge composed for a painter, where the target is no plain 32-bit image.
  QImage frame_;
  int progress_ = 0;
  QColor foreColour_;
  // What the last paint put on the screen; invalid while nothing of it is on the screen.
  bool painted_ = false;
  int paintedProgress_ = 0;
  QColor paintedColour_;
};

}  // namespace vantro
