// The byte-for-character mapping between code page 1251 texts and the views.
#include "ui/view_text.h"

#include <array>

#include "platform/cp1251.h"
#include "platform/os_path.h"

namespace ui {
namespace {

constexpr char16_t kControlPictures = 0x2400;  // U+2400 stands for byte 0x00, and so on
constexpr char16_t kDeletePicture = 0x2421;
constexpr char16_t kNoCharacter = 0xFFFD;  // byte 0x98

constexpr std::array<char16_t, 256> BuildViewTable() {
  std::array<char16_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20)
      table[b] = static_cast<char16_t>(kControlPictures + b);
    else if (b == 0x7F)
      table[b] = kDeletePicture;
    else if (b < 0x80)
      table[b] = static_cast<char16_t>(b);
    else if (b == 0x98)
      table[b] = kNoCharacter;
    else
      table[b] = plat::kCp1251High[b - 0x80];
  }
  return table;
}

constexpr std::array<char16_t, 256> kViewTable = BuildViewTable();

int ByteOfViewChar(char16_t c) {
  if (c >= kControlPictures && c < kControlPictures + 0x20) return c - kControlPictures;
  if (c == kDeletePicture) return 0x7F;
  if (c == kNoCharacter) return 0x98;
  // Anything else, real controls the operator pasted included, by its 1251 byte, or none.
  return plat::Cp1251ByteOf(c);
}

}  // namespace

QString ToView(std::string_view cp1251) {
  QString out(static_cast<qsizetype>(cp1251.size()), Qt::Uninitialized);
  QChar* d = out.data();
  for (const char c : cp1251) *d++ = QChar(kViewTable[static_cast<unsigned char>(c)]);
  return out;
}

std::string FromView(const QString& text) {
  std::string out;
  out.reserve(static_cast<std::size_t>(text.size()));
  for (const QChar c : text) {
    const int b = ByteOfViewChar(c.unicode());
    out.push_back(b < 0 ? plat::kCp1251Missing : static_cast<char>(b));
  }
  return out;
}

QString Cp1251ToQString(std::string_view cp1251) {
  return QString::fromStdString(plat::Cp1251ToUtf8(cp1251));
}

std::string EditToCp1251(const QString& text) {
  return plat::NameToCp1251(text.toStdString());
}

}  // namespace ui
