// The window's one-line edits: an edit that tells when the focus leaves it for another control
// of the window, and the directory edit, an edit with a button that opens a directory chooser.
#pragma once

#include <QLineEdit>
#include <functional>

namespace ui {

class TEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit TEdit(QWidget* parent = nullptr);

 signals:
  // The focus went to another control of the same window: not to another window, a menu or
  // a dialog, which leave the operator where he was.
  void exited();

 protected:
  void focusOutEvent(QFocusEvent* event) override;
};

class TDirectoryEdit : public TEdit {
  Q_OBJECT

 public:
  explicit TDirectoryEdit(QWidget* parent = nullptr);

  // Asks for a directory, starting at the given one; an empty answer changes nothing. The
  // default shows the desktop's directory chooser; tests answer in its place.
  using Chooser = std::function<QString(QWidget* parent, const QString& start)>;
  void SetChooser(Chooser chooser) { chooser_ = std::move(chooser); }

  // The button, or Alt+Down: the chosen directory goes into the edit, and the focus stays.
  void Choose();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  Chooser chooser_;
};

}  // namespace ui
