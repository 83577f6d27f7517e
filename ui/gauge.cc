// TGauge: the progress bar of the window.
#include "ui/gauge.h"

#include <QPainter>
#include <algorithm>

namespace ui {

TGauge::TGauge(QWidget* parent) : QWidget(parent) {}

void TGauge::SetProgress(int32_t position) {
  // The inner max keeps the upper bound from falling below 0, since std::clamp is undefined when
  // its bounds are reversed.
  position = std::clamp(position, int32_t{0}, std::max(max_value_, int32_t{0}));
  if (position == progress_) return;
  progress_ = position;
  update();
}

void TGauge::SetMaxValue(int32_t maximum) {
  if (maximum < 0) maximum = 0;
  if (maximum == max_value_) return;
  max_value_ = maximum;
  progress_ = std::min(progress_, max_value_);
  update();
}

int TGauge::PercentDone() const {
  if (max_value_ <= 0) return 0;
  // Widened before multiplying: in 32 bits the product would overflow from a position of
  // 21,474,837 on.
  return static_cast<int>(static_cast<int64_t>(progress_) * 100 / max_value_);
}

void TGauge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect all = rect();
  p.fillRect(all, Qt::white);
  const QRect inner = all.adjusted(1, 1, -1, -1);
  // Truncated, so the bar fills only at the maximum: 198 pixels at 2 of 3 give 132.
  const int done_width =
      max_value_ <= 0
          ? 0
          : static_cast<int>(static_cast<int64_t>(inner.width()) * progress_ / max_value_);
  const QRect done(inner.left(), inner.top(), done_width, inner.height());
  p.fillRect(done, Qt::black);
  const QString text = QString::number(PercentDone()) + QLatin1Char('%');
  p.setFont(font());
  p.setPen(Qt::black);
  // The text is drawn twice in one place, clipped to either side of the fill's edge, so a digit
  // across it changes colour midway. QRect::right() is left + width - 1, hence the + 1.
  p.setClipRect(QRect(done.right() + 1, inner.top(), inner.width() - done_width, inner.height()));
  p.drawText(inner, Qt::AlignCenter, text);
  p.setPen(Qt::white);
  p.setClipRect(done);
  p.drawText(inner, Qt::AlignCenter, text);
  p.setClipping(false);
  p.setPen(Qt::gray);
  // A one-pixel outline extends one pixel past the rectangle's width and height; unshrunk, its
  // right and bottom edges would fall outside the widget.
  p.drawRect(all.adjusted(0, 0, -1, -1));
}

}  // namespace ui
