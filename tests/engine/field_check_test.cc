// The field rules: DATE, TIME, ZSTRING, STRING and FLOAT values with their settings, the texts
// of dates and times, and fields that would reach outside the record.
#include "engine/field_check.h"

#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "platform/cp1251.h"

namespace {

struct Checker {
  engine::CheckSettings settings;
  plat::FixedRegionalFormats regional{"dd.mm.yyyy", '.', "hh:nn:ss", ':'};
  std::vector<uint8_t> record = std::vector<uint8_t>(600, 0xAA);

  // The finding (code page 1251) for the field at `offset`, or "" when it passes. The inline
  // verdict that a run asks first must agree, or a run would miss or lose findings.
  std::string Check(const std::vector<uint8_t>& field, uint16_t length, const char* type,
                    uint16_t offset = 12) {
    std::copy(field.begin(), field.end(), record.begin() + offset);
    std::string finding = "untouched";
    const bool passed =
        engine::CheckField(record, offset, length, type, {settings, regional}, finding);
    EXPECT_EQ(passed, finding == "untouched");
    EXPECT_EQ(engine::field_rules::FieldPasses(record, offset, length, engine::FieldRuleOf(type),
                                               settings),
              passed)
        << type << " at " << offset;
    return passed ? "" : finding;
  }
};

// Expected texts are written as UTF-8.
std::string W(const std::string& utf8) {
  return plat::Utf8ToCp1251(utf8);
}

std::vector<uint8_t> Date(unsigned day, unsigned month, unsigned year) {
  return {uint8_t(day), uint8_t(month), uint8_t(year), uint8_t(year >> 8)};
}
std::vector<uint8_t> Time(unsigned h, unsigned m, unsigned s, unsigned hundredths) {
  return {uint8_t(hundredths), uint8_t(s), uint8_t(m), uint8_t(h)};
}

TEST(FieldCheck, Dates) {
  struct Case {
    std::vector<uint8_t> value;
    bool allow_321297;
    std::string finding;
  } cases[] = {
      {Date(0, 0, 0), true, ""},  // the empty date
      // Only all four bytes zero are the empty date.
      {Date(0, 0, 1999), true, "Поле типа date в позиции 12 Некорректная дата 0.0.1999"},
      {Date(0, 5, 1999), true, "Поле типа date в позиции 12 Некорректная дата 0.5.1999"},
      {Date(5, 0, 1999), true, "Поле типа date в позиции 12 Некорректная дата 5.0.1999"},
      {Date(5, 5, 0), true, "Поле типа date в позиции 12 Некорректная дата 5.5.0"},
      {Date(1, 1, 2100), true, ""},
      {Date(2, 3, 2101), true, "Поле типа date в позиции 12 Некорректная дата 02.03.2101"},
      {Date(32, 12, 1997), true, ""},
      {Date(40, 12, 1997), true, ""},
      {Date(255, 12, 1997), true, ""},
      {Date(32, 12, 1997), false, "Поле типа date в позиции 12 Некорректная дата 32.12.1997"},
      {Date(32, 11, 1997), true, "Поле типа date в позиции 12 Некорректная дата 32.11.1997"},
      {Date(32, 12, 1998), true, "Поле типа date в позиции 12 Некорректная дата 32.12.1998"},
      {Date(31, 2, 1999), true, ""},  // days are not compared with the month's length
      {Date(30, 2, 2000), true, ""},
      {Date(29, 2, 2000), true, ""},
      // Past 2100 the text tells a real date (short format) from an impossible one (parts):
      // 2200 is no leap year, 2104 and 2400 are.
      {Date(29, 2, 2200), true, "Поле типа date в позиции 12 Некорректная дата 29.2.2200"},
      {Date(29, 2, 2104), true, "Поле типа date в позиции 12 Некорректная дата 29.02.2104"},
      {Date(29, 2, 2400), true, "Поле типа date в позиции 12 Некорректная дата 29.02.2400"},
      {Date(31, 13, 1999), true, "Поле типа date в позиции 12 Некорректная дата 31.13.1999"},
  };
  for (const Case& c : cases) {
    Checker checker;
    checker.settings.Allow321297 = c.allow_321297;
    EXPECT_EQ(checker.Check(c.value, 4, "date"), W(c.finding));
  }
}

TEST(FieldCheck, Times) {
  struct Case {
    std::vector<uint8_t> value;
    std::string finding;
  } cases[] = {
      {Time(23, 59, 59, 99), ""},
      {Time(0, 0, 0, 0), ""},
      {Time(24, 0, 0, 0), "Поле типа time в позиции 12 Некорректное время 24:0:0:0"},
      {Time(1, 60, 0, 0), "Поле типа time в позиции 12 Некорректное время 1:60:0:0"},
      {Time(1, 2, 60, 0), "Поле типа time в позиции 12 Некорректное время 1:2:60:0"},
      {Time(1, 2, 3, 100), "Поле типа time в позиции 12 Некорректное время 1:2:3:1000"},
  };
  for (const Case& c : cases) EXPECT_EQ(Checker().Check(c.value, 4, "time"), W(c.finding));
}

TEST(FieldCheck, DateAndTimeTextsFollowTheRegionalFormats) {
  const plat::FixedRegionalFormats slash("d/m/yy", '-', "h:nn:ss.zzz", '#');
  EXPECT_EQ(engine::BtrDateToStr(0x07D50203, slash), "3-2-05");  // 3 Feb 2005: valid
  EXPECT_EQ(engine::BtrDateToStr(0x07D50000, slash), "0-0-2005");
  EXPECT_EQ(engine::BtrTimeToStr(0x0102030C, slash), "1#02#03.120");
  EXPECT_EQ(engine::BtrTimeToStr(0x18000000, slash), "24#0#0#0");
}

// Formats that show whatever they are given: which form a text takes is the texts' own
// decision, whether or not the formats refuse what is no date or time.
class TrustingFormats final : public plat::RegionalFormats {
 public:
  char DateSeparator() const override { return '.'; }
  char TimeSeparator() const override { return ':'; }
  std::string ShortDate(int year, int month, int day) const override {
    return "date " + std::to_string(day) + " " + std::to_string(month) + " " + std::to_string(year);
  }
  std::string LongTime(int hour, int minute, int second, int ms) const override {
    return "time " + std::to_string(hour) + " " + std::to_string(minute) + " " +
           std::to_string(second) + " " + std::to_string(ms);
  }
};

TEST(FieldCheck, DateAndTimeTextsTellRealValuesFromImpossibleOnes) {
  const TrustingFormats formats;
  const auto date = [](unsigned day, unsigned month, unsigned year) {
    return uint32_t{day} | uint32_t{month} << 8 | uint32_t{year} << 16;
  };
  struct Case {
    uint32_t value;
    std::string text;
  } dates[] = {
      {date(29, 2, 2000), "date 29 2 2000"}, {date(29, 2, 2104), "date 29 2 2104"},
      {date(29, 2, 2400), "date 29 2 2400"}, {date(29, 2, 2200), "29.2.2200"},
      {date(29, 2, 2101), "29.2.2101"},      {date(31, 4, 2101), "31.4.2101"},
      {date(1, 1, 10000), "1.1.10000"},      {date(0, 5, 1999), "0.5.1999"},
  };
  for (const Case& c : dates) EXPECT_EQ(engine::BtrDateToStr(c.value, formats), c.text);
  EXPECT_EQ(engine::BtrTimeToStr(0x17050900, formats), "time 23 5 9 0");
  EXPECT_EQ(engine::BtrTimeToStr(0x17050964, formats), "23:5:9:1000");
}

// A string field of `bytes`, padded to `length` with `pad`.
std::vector<uint8_t> Text(const std::string& bytes, std::size_t length, uint8_t pad = 'x') {
  std::vector<uint8_t> v(bytes.begin(), bytes.end());
  v.resize(length, pad);
  return v;
}

TEST(FieldCheck, Strings) {
  const std::string x255(255, 'x');
  const std::string no_term = " Не нашел терминатор строки в первых 255 байтах ";
  const std::string codes = " Нашел символы с кодами 1..31 ";
  struct Case {
    const char* type;
    std::vector<uint8_t> value;
    uint16_t length;
    bool term, codes;    // the type's two settings
    std::string detail;  // UTF-8; empty when the field passes
    std::string bytes;   // the examined bytes that follow the detail, as they are
  } cases[] = {
      {"zstring", Text(std::string(1, '\0'), 10), 10, true, true, "", ""},
      {"zstring", Text(std::string("abc\0\t", 5), 10), 10, true, true, "", ""},
      {"zstring", Text("ab\tc", 5, 0), 5, true, true, codes, "ab\tc"},
      {"zstring", Text("ab\tc", 5, 0), 5, true, false, "", ""},
      {"zstring", Text("abcde", 5), 5, true, true, no_term, "abcde"},
      {"zstring", Text("abcde", 5), 5, false, true, "", ""},
      // No terminator and a control code: only the control-code detail.
      {"zstring",
       Text("a\x01"
            "cde",
            5),
       5, true, true, codes,
       "a\x01"
       "cde"},
      // 300 bytes without a zero in the first 255: exactly those 255, though the 256th is 0.
      {"zstring", Text(x255 + std::string(1, '\0'), 300), 300, true, true, no_term, x255},
      {"string", Text("abcde", 5), 5, false, true, "", ""},  // StringTerm off: its default
      {"string", Text("abcde", 5), 5, true, true, no_term, "abcde"},
      {"string", Text("ab\x1f", 3), 3, false, true, codes, "ab\x1f"},
      {"string", Text("\xc0\xe1\x7f", 3), 3, true, true, no_term, "\xc0\xe1\x7f"},
  };
  for (const Case& c : cases) {
    Checker checker;
    checker.settings.ZstringTerm = checker.settings.StringTerm = c.term;
    checker.settings.Zstring131 = checker.settings.String131 = c.codes;
    const std::string expected =
        c.detail.empty()
            ? ""
            : W("Поле типа " + std::string(c.type) + " в позиции 12" + c.detail) + c.bytes;
    EXPECT_EQ(checker.Check(c.value, c.length, c.type), expected) << c.type << c.detail;
  }
}

// Strings are scanned several bytes at a time: the first terminator or control code must be
// found wherever it falls against those steps, behind any mix of printable bytes.
TEST(FieldCheck, StringsFindTheFirstLowByteAtAnyPosition) {
  const std::string codes = " Нашел символы с кодами 1..31 ";
  constexpr std::size_t kLength = 24;
  std::vector<uint8_t> filler(kLength);
  for (std::size_t i = 0; i < kLength; ++i) filler[i] = uint8_t(32 + (i * 37) % 224);  // 32..255
  for (const std::size_t at : {0, 1, 7, 8, 9, 15, 16, 23}) {
    for (const uint8_t low : {0, 1, 31}) {
      std::vector<uint8_t> value = filler;
      value[at] = low;
      const std::string expected = low == 0 ? ""
                                            : W("Поле типа zstring в позиции 12" + codes) +
                                                  std::string(value.begin(), value.end());
      EXPECT_EQ(Checker().Check(value, kLength, "zstring"), expected) << at << " " << int(low);
    }
  }
  // Printable bytes only: no terminator in the field.
  EXPECT_NE(Checker().Check(filler, kLength, "zstring"), "");
}

std::vector<uint8_t> Bytes(const void* p, std::size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return {b, b + n};
}

TEST(FieldCheck, Floats) {
  const float f_nan = std::numeric_limits<float>::quiet_NaN();
  const float f_inf = std::numeric_limits<float>::infinity();
  const double d_inf = -std::numeric_limits<double>::infinity();
  const float f_one = 1.5f, f_zero = 0.0f, f_denormal = std::numeric_limits<float>::denorm_min();
  const double d_big = std::numeric_limits<double>::max(), d_zero = -0.0;
  const std::string doubtful = "Поле типа float в позиции 12 Сомнительное поле float";
  struct Case {
    std::vector<uint8_t> value;
    uint16_t length;
    std::string finding;
  } cases[] = {
      {Bytes(&f_one, 4), 4, ""},
      {Bytes(&f_zero, 4), 4, ""},
      {Bytes(&f_denormal, 4), 4, ""},
      {Bytes(&d_big, 8), 8, ""},
      {Bytes(&d_zero, 8), 8, ""},
      {Bytes(&f_nan, 4), 4, doubtful},
      {Bytes(&f_inf, 4), 4, doubtful},
      {Bytes(&d_inf, 8), 8, doubtful},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 6, ""},  // neither single nor double: not tested
  };
  for (const Case& c : cases) EXPECT_EQ(Checker().Check(c.value, c.length, "float"), W(c.finding));
}

TEST(FieldCheck, OtherTypesPassUntested) {
  for (const char* type : {"integer", "????????", "Date", "lstring"})
    EXPECT_EQ(Checker().Check({0xFF, 0xFF, 0xFF, 0xFF}, 4, type), "") << type;
}

// A field that would reach past the record is a finding of its own; nothing is read.
TEST(FieldCheck, FieldsOutsideTheRecordAreReportedUnread) {
  struct Case {
    const char* type;
    uint16_t offset, length;
    std::string finding;
  } cases[] = {
      {"date", 65535, 4, "Поле типа date в позиции 65535 Поле выходит за пределы записи"},
      {"time", 597, 4, "Поле типа time в позиции 597 Поле выходит за пределы записи"},
      {"zstring", 590, 20, "Поле типа zstring в позиции 590 Поле выходит за пределы записи"},
      {"float", 596, 8, "Поле типа float в позиции 596 Поле выходит за пределы записи"},
  };
  for (const Case& c : cases) {
    Checker checker;
    std::string finding;
    // The record ends at 600: a span over exactly that, so ASan sees any read beyond it.
    auto record = std::make_unique<uint8_t[]>(600);
    std::memset(record.get(), 0, 600);
    EXPECT_FALSE(engine::CheckField({record.get(), 600}, c.offset, c.length, c.type,
                                    {checker.settings, checker.regional}, finding));
    EXPECT_EQ(finding, W(c.finding));
    EXPECT_FALSE(engine::field_rules::FieldPasses({record.get(), 600}, c.offset, c.length,
                                                  engine::FieldRuleOf(c.type), checker.settings));
  }
  // The last bytes of the record are inside it.
  Checker checker;
  EXPECT_EQ(checker.Check(Date(1, 1, 2000), 4, "date", 596), "");
}

}  // namespace
