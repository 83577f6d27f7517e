// TEdit and TDirectoryEdit.
#include "ui/edits.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QStyle>

namespace ui {

TEdit::TEdit(QWidget* parent) : QLineEdit(parent) {}

void TEdit::focusOutEvent(QFocusEvent* event) {
  // The base class finishes its own focus handling first, so slots of exited() may change the
  // edit.
  QLineEdit::focusOutEvent(event);
  switch (event->reason()) {
    case Qt::ActiveWindowFocusReason:
    case Qt::PopupFocusReason:
    case Qt::MenuBarFocusReason:
      return;
    default:
      // Moves made by code count too: setFocus with Qt::OtherFocusReason on another control emits
      // this in the middle of the caller's work.
      emit exited();
  }
}

namespace {

QString AskForDirectory(QWidget* parent, const QString& start) {
  // Qt's own chooser: it serves the window's event loop like any modal dialog, the worker's
  // hand-overs included, on every desktop.
  return QFileDialog::getExistingDirectory(
      parent, QString(), start, QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
}

}  // namespace

TDirectoryEdit::TDirectoryEdit(QWidget* parent) : TEdit(parent), chooser_(AskForDirectory) {
  QAction* button =
      addAction(style()->standardIcon(QStyle::SP_DirOpenIcon), QLineEdit::TrailingPosition);
  connect(button, &QAction::triggered, this, &TDirectoryEdit::Choose);
}

void TDirectoryEdit::Choose() {
  if (!isEnabled()) return;
  const QString chosen = chooser_(window(), text());
  if (chosen.isEmpty()) return;
  // Qt returns forward slashes; on Windows C:/data becomes C:\data.
  setText(QDir::toNativeSeparators(chosen));
  // setText alone does not emit exited(); with the focus here, leaving the edit later does, and
  // the new directory is then taken up.
  setFocus(Qt::OtherFocusReason);
}

void TDirectoryEdit::keyPressEvent(QKeyEvent* event) {
  // The keypad flag is masked out, so Alt+Down matches with or without it, while Alt+Shift+Down
  // goes to the base class.
  if (event->key() == Qt::Key_Down &&
      (event->modifiers() & ~Qt::KeypadModifier) == Qt::AltModifier) {
    Choose();
    return;
  }
  TEdit::keyPressEvent(event);
}

}  // namespace ui
