// TMemo: the text view of the protocol and the error list.
#include "ui/line_view.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "ui/view_text.h"

namespace ui {

TMemo::TMemo(QWidget* parent) : QPlainTextEdit(parent) {
  // The operator's editing decides whether the document still holds lines.
  connect(document(), &QTextDocument::contentsChange, this, [this](int, int, int) {
    if (!flushing_) has_lines_ = !document()->isEmpty() || document()->blockCount() > 1;
  });
}

void TMemo::Append(std::string_view cp1251) {
  // The first waiting line asks for a flush as soon as the event loop runs.
  if (pending_.empty() && !flush_asked_) {
    flush_asked_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          flush_asked_ = false;
          Flush();
        },
        Qt::QueuedConnection);
  }
  pending_.push_back(ToView(cp1251));
}

void TMemo::Clear() {
  pending_.clear();
  flushing_ = true;
  clear();
  flushing_ = false;
  has_lines_ = false;
}

void TMemo::Flush() {
  if (pending_.empty()) return;
  QString text;
  qsizetype size = 0;
  for (const QString& line : pending_) size += line.size() + 1;
  text.reserve(size);
  bool first = !has_lines_;
  for (const QString& line : pending_) {
    if (!first) text += QChar::ParagraphSeparator;
    text += line;
    first = false;
  }
  pending_.clear();
  QScrollBar* bar = verticalScrollBar();
  const bool at_end = bar->value() == bar->maximum();
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  flushing_ = true;
  cursor.insertText(text);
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
