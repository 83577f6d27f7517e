// Code page 1251 text: the system's 8-bit texts and their conversion to and from UTF-8.
//
// Every text the system shows or writes is a std::string of code page 1251 bytes. The sources
// stay UTF-8, so Russian literals are written as plain UTF-8 and turned into 1251 bytes by the
// _cp literal at compile time:  "Открыл"_cp  is a std::string_view over the 1251 bytes.
// A literal holding a character that 1251 lacks does not compile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace plat {

// Unicode code point of each byte 0x80..0xFF of code page 1251. Byte 0x98 has no character in
// 1251; it maps to U+0098 so that every byte survives a round trip.
inline constexpr std::array<char16_t, 128> kCp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  //
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  //
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  //
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  //
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  //
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  //
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  //
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  //
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  //
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  //
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  //
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  //
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  //
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  //
};

// The byte that stands for a character 1251 lacks when converting at run time.
inline constexpr char kCp1251Missing = '?';

// 1251 byte of a code point, or -1 when 1251 has no such character.
constexpr int Cp1251ByteOf(char32_t cp) {
  if (cp < 0x80) return static_cast<int>(cp);
  for (std::size_t i = 0; i < kCp1251High.size(); ++i)
    if (kCp1251High[i] == cp) return static_cast<int>(0x80 + i);
  return -1;
}

// Decodes one UTF-8 sequence at s[i]; advances i. Malformed input yields U+FFFD and one byte.
constexpr char32_t DecodeUtf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t extra = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (s.size() - i <= extra) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += 1 + extra;
  return cp;
}

// UTF-8 to 1251; characters that 1251 lacks become kCp1251Missing.
std::string Utf8ToCp1251(std::string_view utf8);
// 1251 to UTF-8; every byte has a character, so nothing is lost.
std::string Cp1251ToUtf8(std::string_view cp1251);

namespace detail {

template <std::size_t N>
struct Utf8Literal {
  char text[N]{};
  consteval Utf8Literal(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

template <std::size_t N>
struct Cp1251Bytes {
  char data[N]{};
  std::size_t size = 0;
};

template <Utf8Literal L>
consteval auto EncodeLiteral() {
  Cp1251Bytes<sizeof(L.text)> out;
  const std::string_view s(L.text, sizeof(L.text) - 1);
  std::size_t i = 0;
  while (i < s.size()) {
    const int b = Cp1251ByteOf(DecodeUtf8(s, i));
    if (b < 0) throw std::logic_error("character not in code page 1251");
    out.data[out.size++] = static_cast<char>(b);
  }
  return out;
}

template <Utf8Literal L>
inline constexpr auto kEncoded = EncodeLiteral<L>();

}  // namespace detail

// "текст"_cp: the 1251 bytes of a UTF-8 literal, encoded at compile time.
template <detail::Utf8Literal L>
constexpr std::string_view operator""_cp() {
  return {detail::kEncoded<L>.data, detail::kEncoded<L>.size};
}

}  // namespace plat
