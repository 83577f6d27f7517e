// ShownName: control bytes of names as \xNN.
#include "engine/shown_name.h"

namespace engine {

std::string ShownName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(name.size());
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      shown += "\\x";
      shown += kHex[b >> 4];
      shown += kHex[b & 0xF];
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace engine
