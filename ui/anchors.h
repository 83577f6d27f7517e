// Anchors: how the controls of a window follow its resize. A control anchored to an edge keeps
// its distance from that edge; anchored to both opposite edges it stretches. The distances are
// taken when a control is placed (at creation, or when the code moves or sizes it through
// Place), so that a later resize keeps what the code set.
#pragma once

#include <QRect>
#include <QSize>
#include <QWidget>
#include <vector>

namespace ui {

enum Anchor { kLeft = 1, kTop = 2, kRight = 4, kBottom = 8 };

class Anchors {
 public:
  // Follows `control`, anchored to `edges` (kLeft | kTop unless told), within its parent of
  // the size `parent_size` now.
  void Add(QWidget* control, int edges, QSize parent_size);

  // Puts the control at `rect` and takes its distances anew.
  void Place(QWidget* control, const QRect& rect, QSize parent_size);

  // The parent has the size `parent_size` now.
  void Follow(QSize parent_size);

 private:
  struct Rule {
    QWidget* control;
    int edges;
    QRect rect;    // the control's place when the distances were taken
    QSize parent;  // the parent's size then
  };
  std::vector<Rule> rules_;
};

}  // namespace ui
