// Anchors: the resize rules of the window's controls.
#include "ui/anchors.h"

namespace ui {

void Anchors::Add(QWidget* control, int edges, QSize parent_size) {
  rules_.push_back({control, edges, control->geometry(), parent_size});
}

void Anchors::Place(QWidget* control, const QRect& rect, QSize parent_size) {
  control->setGeometry(rect);
  for (Rule& rule : rules_) {
    if (rule.control != control) continue;
    rule.rect = rect;
    rule.parent = parent_size;
  }
}

void Anchors::Follow(QSize parent_size) {
  for (const Rule& rule : rules_) {
    const int dw = parent_size.width() - rule.parent.width();
    const int dh = parent_size.height() - rule.parent.height();
    QRect r = rule.rect;
    // Horizontally: both edges stretch, the right edge alone moves, else the control stays.
    if ((rule.edges & kLeft) && (rule.edges & kRight))
      r.setWidth(r.width() + dw);
    else if (rule.edges & kRight)
      r.moveLeft(r.left() + dw);
    if ((rule.edges & kTop) && (rule.edges & kBottom))
      r.setHeight(r.height() + dh);
    else if (rule.edges & kBottom)
      r.moveTop(r.top() + dh);
    if (r.width() < 0) r.setWidth(0);
    if (r.height() < 0) r.setHeight(0);
    rule.control->setGeometry(r);
  }
}

}  // namespace ui
