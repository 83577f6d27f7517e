// TGauge: a horizontal bar that shows how far a task has come, with its percentage as text.
//
// Black on white: the done part is filled black, and the percentage stands in the middle,
// white where it lies over the done part. The position stays within 0..maximum: a position
// above the maximum shows as full, and a new maximum below the position pulls it down.
#pragma once

#include <QWidget>
#include <cstdint>

namespace ui {

class TGauge : public QWidget {
  Q_OBJECT

 public:
  explicit TGauge(QWidget* parent = nullptr);

  void SetProgress(int32_t position);
  void SetMaxValue(int32_t maximum);
  int32_t Progress() const { return progress_; }
  int32_t MaxValue() const { return max_value_; }
  // The whole percent done, truncated; 0 while the maximum is 0.
  int PercentDone() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int32_t progress_ = 0;
  int32_t max_value_ = 100;
};

}  // namespace ui
