// TMemo: the text view of the protocol and the error list.
#include "ui/line_view.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>

#include "ui/view_text.h"

namespace ui {

TMemo::TMemo(QWidget* parent) : QPlainTextEdit(parent) {
  // The operator's editing decides whether the document still holds lines.
  connect(document(), &QTextDocument::contentsChange, this, [this](int, int, int) {
    if (!flushing_) has_lines_ = !document()->isEmpty() || document()->blockCount() > 1;
  });
}

void TMemo::Append(std::string_view cp1251) {
  if (pending_.empty()) AskForFlush();
  pending_.push_back(ToView(cp1251));
}

void TMemo::AskForFlush() {
  if (flush_asked_) return;
  flush_asked_ = true;
  // A hidden view waits a little longer: while a run pours lines in, it takes a slice now and
  // then instead of one at every turn of the event loop.
  if (isVisible())
    QMetaObject::invokeMethod(this, &TMemo::FlushSome, Qt::QueuedConnection);
  else
    QTimer::singleShot(kHiddenPause, this, &TMemo::FlushSome);
}

void TMemo::FlushSome() {
  flush_asked_ = false;
  if (isVisible()) {
    Flush();
    return;
  }
  // A view on a page the operator does not look at takes its lines a slice at a time, so that
  // it costs a run little while lines pour in and the window stays responsive afterwards.
  Flush(kHiddenSlice);
  if (!pending_.empty()) AskForFlush();
}

void TMemo::showEvent(QShowEvent* event) {
  Flush();
  QPlainTextEdit::showEvent(event);
}

void TMemo::Clear() {
  pending_.clear();
  flushing_ = true;
  clear();
  flushing_ = false;
  has_lines_ = false;
}

void TMemo::Flush() {
  Flush(pending_.size());
}

void TMemo::Flush(std::size_t most) {
  if (pending_.empty()) return;
  const std::size_t count = std::min(most, pending_.size());
  QString text;
  qsizetype size = 0;
  for (std::size_t i = 0; i < count; ++i) size += pending_[i].size() + 1;
  text.reserve(size);
  bool first = !has_lines_;
  for (std::size_t i = 0; i < count; ++i) {
    if (!first) text += QChar::ParagraphSeparator;
    text += pending_[i];
    first = false;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
  QScrollBar* bar = verticalScrollBar();
  const bool at_end = bar->value() == bar->maximum();
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  flushing_ = true;
  // Appended lines are no edit of the operator's to undo; kept on the undo stack they would
  // cost as much again as the lines themselves. Switching it off empties the stack.
  const bool undo = document()->isUndoRedoEnabled();
  document()->setUndoRedoEnabled(false);
  cursor.insertText(text);
  document()->setUndoRedoEnabled(undo);
  flushing_ = false;
  has_lines_ = true;
  // A view that showed its end follows the new lines, as a growing memo does.
  if (at_end) bar->setValue(bar->maximum());
}

std::vector<std::string> TMemo::Lines() {
  Flush();
  std::vector<std::string> lines;
  if (!has_lines_) return lines;
  lines.reserve(static_cast<std::size_t>(document()->blockCount()));
  for (QTextBlock b = document()->firstBlock(); b.isValid(); b = b.next())
    lines.push_back(FromView(b.text()));
  return lines;
}

int TMemo::LineCount() {
  Flush();
  return has_lines_ ? document()->blockCount() : 0;
}

void TMemo::SetLines(const std::vector<std::string>& lines) {
  Clear();
  for (const std::string& line : lines) Append(line);
  Flush();
}

}  // namespace ui
