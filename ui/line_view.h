// A multi-line text view as the protocol and the error list use it: lines are appended at the
// end, read, replaced and cleared as 1251 texts, while the operator may edit the view.
//
// A run appends lines at a high rate; each insertion into the document would cost a layout.
// Appended lines therefore wait in a list of their own and go into the document together when
// Flush runs (the window flushes before it returns to its event loop and before anything
// reads the lines), so that the operator and every reader see the same lines.
#pragma once

#include <QPlainTextEdit>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

class TMemo : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit TMemo(QWidget* parent = nullptr);

  void Append(std::string_view cp1251);
  void Clear();

  // Puts the waiting lines into the document.
  void Flush();

  // The lines of the view: the blocks of the document, where an empty document holds none.
  std::vector<std::string> Lines();
  int LineCount();
  void SetLines(const std::vector<std::string>& lines);

 private:
  std::vector<QString> pending_;
  // Whether the document holds lines: an empty document and one empty line look alike.
  bool has_lines_ = false;
  bool flushing_ = false;
  bool flush_asked_ = false;  // our own change of the document, not the operator's
};

}  // namespace ui
