// Run-time conversion between code page 1251 and UTF-8.
#include "platform/cp1251.h"

namespace plat {

std::string Utf8ToCp1251(std::string_view utf8) {
  std::string out;
  // Enough for any input: each decoded sequence takes at least one byte and gives exactly one.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    // Moves i on by at least one byte, so the loop ends; a malformed byte comes back as U+FFFD,
    // which the table lacks, and so turns into '?'.
    const int b = Cp1251ByteOf(DecodeUtf8(utf8, i));
    out.push_back(b < 0 ? kCp1251Missing : static_cast<char>(b));
  }
  return out;
}

std::string Cp1251ToUtf8(std::string_view cp1251) {
  std::string out;
  // Only a first guess: a byte such as 0x88 (U+20AC) needs three, and the string then grows.
  out.reserve(cp1251.size() * 2);
  for (const char c : cp1251) {
    const auto b = static_cast<unsigned char>(c);
    const char32_t cp = b < 0x80 ? b : kCp1251High[b - 0x80];
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // Byte 0xC0 is U+0410 and becomes D0 90.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace plat
