// Code page 1251 literals and conversions.
#include "platform/cp1251.h"

#include <gtest/gtest.h>

using namespace plat;

TEST(Cp1251, LiteralIsEncodedAtCompileTime) {
  constexpr std::string_view text = "Открыл Ёё №"_cp;
  static_assert(text.size() == 11);
  EXPECT_EQ(text, std::string_view("\xCE\xF2\xEA\xF0\xFB\xEB \xA8\xB8 \xB9"));
}

TEST(Cp1251, EveryByteSurvivesRoundTrip) {
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8(all)), all);
}

TEST(Cp1251, MissingAndMalformedBecomeQuestionMark) {
  struct Case {
    std::string utf8;
    std::string cp1251;
  } cases[] = {
      {"a\xE4\xB8\xAD"
       "b",
       "a?b"},                    // CJK character, not in 1251
      {"\xF0\x9F\x98\x80", "?"},  // four-byte sequence
      {"\xC2\x80", "?"},          // U+0080: the first code point past ASCII, not byte 0x80
      {"\xC3\xBF", "?"},          // U+00FF
      {"\xFF"
       "x",
       "?x"},         // invalid lead byte
      {"\xD0", "?"},  // truncated sequence
      {"\xD0"
       "A",
       "?A"},  // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToCp1251(c.utf8), c.cp1251) << c.utf8;
}

TEST(Cp1251, ToUtf8) {
  EXPECT_EQ(Cp1251ToUtf8("\xCF\xF0\xE8 \x41"), "При A");
  EXPECT_EQ(Cp1251ToUtf8(""), "");
}
