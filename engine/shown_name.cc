// ShownName: control bytes of names as \xNN.
#include "engine/shown_name.h"

namespace engine {

// Bytes from 0x80 up do not count, so non-ASCII letters stay as they are.
bool IsControlByte(unsigned char b) {
  return b < 0x20 || b == 0x7F;
}

std::string HexEscaped(std::string_view text, bool (*as_hex)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    // Unsigned first: a negative char, shifted, would index outside kHex.
    const auto b = static_cast<unsigned char>(c);
    if (as_hex(b)) {
      shown += "\\x";
      // High half first: 0x1F gives 1, then F, shown as \x1F.
      shown += kHex[b >> 4];
      shown += kHex[b & 0xF];
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string ShownName(std::string_view name) {
  return HexEscaped(name, IsControlByte);
}

}  // namespace engine
