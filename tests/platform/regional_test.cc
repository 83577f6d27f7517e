// Regional formats: the original platform's fixed patterns, and the LC_TIME locale.
#include "platform/regional.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <stdexcept>
#include <string>

#include "platform/cp1251.h"

using namespace plat;

namespace {

TEST(FixedRegionalFormats, ShortDate) {
  struct Case {
    const char* format;
    char separator;
    int year, month, day;
    const char* text;
  } cases[] = {
      {"dd.mm.yyyy", '.', 2101, 3, 7, "07.03.2101"},
      {"dd/mm/yyyy", '.', 2101, 3, 7, "07.03.2101"},  // '/' is the date separator
      {"d/m/yy", '-', 2005, 1, 9, "9-1-05"},
      {"m/d/y", '/', 2100, 12, 31, "12/31/00"},
      {"yyyy/mm/dd", '/', 999, 2, 28, "0999/02/28"},
      {"DD.MM.YYYY", '.', 1, 1, 1, "01.01.0001"},
      {"dd.mm.yyyy", '.', 9999, 12, 31, "31.12.9999"},
      {"d x m", '.', 2000, 2, 29, "29 x 2"},  // other characters are copied
      {"d:m", '/', 2000, 2, 29, "29:2"},      // ':' is the time separator, here the default
  };
  for (const auto& c : cases) {
    const FixedRegionalFormats f(c.format, c.separator, "hh:nn:ss", ':');
    EXPECT_EQ(f.ShortDate(c.year, c.month, c.day), c.text) << c.format;
    EXPECT_EQ(f.DateSeparator(), c.separator);
  }
}

TEST(FixedRegionalFormats, LongTime) {
  struct Case {
    const char* format;
    char separator;
    int hour, minute, second, millisecond;
    const char* text;
  } cases[] = {
      {"hh:nn:ss", ':', 5, 7, 9, 0, "05:07:09"},
      {"h:nn:ss.zzz", '.', 23, 59, 59, 990, "23.59.59.990"},
      {"h:n:s.z", ':', 1, 2, 3, 40, "1:2:3.40"},
      {"hh:nn:ss.zzz", ':', 0, 0, 0, 5, "00:00:00.005"},
      {"HH:NN:SS", ':', 12, 30, 0, 0, "12:30:00"},
  };
  for (const auto& c : cases) {
    const FixedRegionalFormats f("dd.mm.yyyy", '.', c.format, c.separator);
    EXPECT_EQ(f.LongTime(c.hour, c.minute, c.second, c.millisecond), c.text) << c.format;
    EXPECT_EQ(f.TimeSeparator(), c.separator);
  }
}

// No format is asked to show what is no date or time; the refusal is what lets a caller fall
// back to the raw parts.
TEST(RegionalFormats, RejectInvalidDatesAndTimes) {
  const FixedRegionalFormats fixed("dd.mm.yyyy", '.', "hh:nn:ss", ':');
  const LocaleRegionalFormats locale;
  const RegionalFormats* formats[] = {&fixed, &locale};
  struct Date {
    int y, m, d;
  } bad_dates[] = {{0, 1, 1},     {10000, 1, 1}, {2000, 0, 5},  {2000, 13, 1}, {2000, 1, 0},
                   {1999, 2, 29}, {2000, 2, 30}, {1900, 2, 29}, {2000, 4, 31}, {-5, 1, 1}};
  struct Time {
    int h, n, s, z;
  } bad_times[] = {{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}, {-1, 0, 0, 0}};
  for (const RegionalFormats* f : formats) {
    for (const auto& d : bad_dates)
      EXPECT_THROW(f->ShortDate(d.y, d.m, d.d), std::invalid_argument)
          << d.y << "-" << d.m << "-" << d.d;
    for (const auto& t : bad_times)
      EXPECT_THROW(f->LongTime(t.h, t.n, t.s, t.z), std::invalid_argument)
          << t.h << ":" << t.n << ":" << t.s << "." << t.z;
    EXPECT_NO_THROW(f->ShortDate(2000, 2, 29));
    EXPECT_NO_THROW(f->ShortDate(1600, 2, 29));
    EXPECT_NO_THROW(f->LongTime(23, 59, 59, 999));
  }
}

// Sets LC_TIME for one test and restores the previous locale afterwards.
class LocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows takes its formats from the user's locale, not LC_TIME (tests/windows)";
#endif
    saved_ = setlocale(LC_TIME, nullptr);
  }
  void TearDown() override {
    setlocale(LC_TIME, saved_.c_str());
  }
  bool Use(const char* name) {
    return setlocale(LC_TIME, name) != nullptr;
  }

  std::string saved_;
};

TEST_F(LocaleTest, CLocale) {
  const char* names[] = {"C", "C.UTF-8"};
  for (const char* name : names) {
    ASSERT_TRUE(Use(name)) << name;
    const LocaleRegionalFormats f;
    EXPECT_EQ(f.DateSeparator(), '/') << name;
    EXPECT_EQ(f.TimeSeparator(), ':') << name;
    // Four digits of the year although the locale shows two: a finding about the year 2101
    // must show it.
    EXPECT_EQ(f.ShortDate(2101, 3, 7), "03/07/2101") << name;
    EXPECT_EQ(f.ShortDate(5, 1, 2), "01/02/0005") << name;  // years before 1900 too
    EXPECT_EQ(f.LongTime(23, 5, 9, 990), "23:05:09") << name;
  }
}

// The formats follow the locale at the moment of the call, not at construction.
TEST_F(LocaleTest, RussianLocale) {
  const LocaleRegionalFormats f;
  ASSERT_TRUE(Use("C"));
  EXPECT_EQ(f.DateSeparator(), '/');
  ASSERT_TRUE(Use("ru_RU.UTF-8")) << "no ru_RU.UTF-8 locale: scripts/install-deps.sh makes it";
  EXPECT_EQ(f.DateSeparator(), '.');
  EXPECT_EQ(f.TimeSeparator(), ':');
  EXPECT_EQ(f.ShortDate(2101, 3, 7), "07.03.2101");
  EXPECT_EQ(f.LongTime(23, 5, 9, 0), "23:05:09");
}

}  // namespace
