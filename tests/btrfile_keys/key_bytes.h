// Little-endian bytes of key values of each type, for the key tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace keytest {

using Bytes = std::vector<uint8_t>;

// Turns typed test values into the byte vectors that key segments hold, and back into hex for
// failure messages. The number helpers go through Le, which copies the value's own memory, so the
// bytes come out little-endian only on a little-endian host. The width is that of T.
template <typename T>
Bytes Le(T v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

inline Bytes I8(int8_t v) {
  return Le(v);
}
inline Bytes I16(int16_t v) {
  return Le(v);
}
inline Bytes I32(int32_t v) {
  return Le(v);
}
inline Bytes I64(int64_t v) {
  return Le(v);
}
inline Bytes U16(uint16_t v) {
  return Le(v);
}
inline Bytes U32(uint32_t v) {
  return Le(v);
}
inline Bytes F32(double v) {
  // The cast picks the width: without it Le would take a double and give 8 bytes instead of 4.
  return Le(static_cast<float>(v));
}
inline Bytes F64(double v) {
  return Le(v);
}
inline Bytes Date(int day, int month, int year) {
  // Low year byte first: 31 December 1999 gives 1F 0C CF 07.
  return {static_cast<uint8_t>(day), static_cast<uint8_t>(month), static_cast<uint8_t>(year),
          static_cast<uint8_t>(year >> 8)};
}
inline Bytes Time(int hours, int minutes, int seconds, int hundredths) {
  return {static_cast<uint8_t>(hundredths), static_cast<uint8_t>(seconds),
          static_cast<uint8_t>(minutes), static_cast<uint8_t>(hours)};
}
// The characters of s; with n, exactly n bytes (for texts holding zero bytes).
inline Bytes Str(const char* s, std::size_t n) {
  return Bytes(s, s + n);
}
inline Bytes Str(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

inline std::string Hex(const Bytes& b) {
  std::string out;
  char buf[4];
  for (uint8_t c : b) {
    // Two digits and the closing zero take 3 of the 4 bytes.
    std::snprintf(buf, sizeof buf, "%02X", c);
    out += buf;
  }
  return out;
}

}  // namespace keytest
