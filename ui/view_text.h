// The system's 8-bit texts (code page 1251) in Qt's views and back, byte for byte.
//
// A protocol line may carry a record's bytes, control bytes included; a text view would take a
// line feed or a carriage return as a line break and show most other controls as nothing.
// Every byte therefore maps to a character of its own, and back: the controls 0x00..0x1F and
// 0x7F to their pictures of the Control Pictures block (U+2400..U+241F, U+2421), byte 0x98,
// which has no character in 1251, to U+FFFD; every other byte to its 1251 character. None of
// these stand-ins has a 1251 byte of its own, so the mapping is reversible.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace ui {

// A 1251 text as the views show it.
QString ToView(std::string_view cp1251);

// A text of a view back as 1251 bytes. Characters that 1251 lacks (typed by the operator)
// become '?'.
std::string FromView(const QString& text);

// Labels and edits: the 1251 text with its controls as they are (these texts come from the
// system's own pieces and file names, and a label shows no line breaks anyway).
QString Cp1251ToQString(std::string_view cp1251);

// What the operator typed into an edit, as the system's text: a path or mask that names files
// keeps the file system's bytes where 1251 cannot spell them (as the command line's
// arguments do).
std::string EditToCp1251(const QString& text);

}  // namespace ui
