// Regional date and time formats: from the LC_TIME locale, or fixed patterns for tests.
#include "platform/regional.h"

#ifndef _WIN32
#include <langinfo.h>
#include <locale.h>
#endif

#include <cctype>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/cp1251.h"

namespace plat {
namespace {

bool IsLeapYear(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// The original routines refused to encode what is no date or time; callers that build a text
// from raw parts instead rely on that refusal, so it stays an error here too.
void RequireValidDate(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month))
    throw std::invalid_argument("not a valid date");
}

void RequireValidTime(int hour, int minute, int second, int millisecond) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      millisecond < 0 || millisecond > 999)
    throw std::invalid_argument("not a valid time of day");
}

#ifndef _WIN32  // the LC_TIME locale's formats; regional_windows.cc has the system's
// Days since 1 January of year 1 (proleptic Gregorian), that day being a Monday.
long DayNumber(int y, int m, int d) {
  const long py = y - 1;
  long days = py * 365 + py / 4 - py / 100 + py / 400;
  for (int k = 1; k < m; ++k) days += DaysInMonth(y, k);
  return days + d - 1;
}

// A struct tm filled by hand: mktime would apply the time zone and reject years before 1900
// on some systems, and strftime needs nothing but the broken-down fields.
std::tm MakeTm(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_wday = static_cast<int>((DayNumber(year, month, day) + 1) % 7);  // 0 is Sunday
  t.tm_yday = static_cast<int>(DayNumber(year, month, day) - DayNumber(year, 1, 1));
  t.tm_isdst = 0;
  return t;
}

std::string Strftime(const std::string& format, const std::tm& t) {
  if (format.empty()) return {};
  // strftime gives 0 both for "too small" and for an empty result, so grow a few times and
  // then accept the empty text.
  for (std::size_t cap = 128; cap <= 16384; cap *= 2) {
    std::string buf(cap, '\0');
    const std::size_t n = std::strftime(buf.data(), buf.size(), format.c_str(), &t);
    if (n > 0) {
      buf.resize(n);
      return buf;
    }
  }
  return {};
}

// The first literal punctuation or blank of a strftime format. Composite conversions stand
// for their own separators, so "%D" and "%T" give '/' and ':' as their expansions would.
char FindSeparator(std::string_view format, char fallback) {
  for (std::size_t i = 0; i < format.size(); ++i) {
    const auto c = static_cast<unsigned char>(format[i]);
    if (c == '%') {
      ++i;
      while (i < format.size() &&
             std::string_view("_-0^#EO").find(format[i]) != std::string_view::npos)
        ++i;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
      if (i >= format.size()) break;
      switch (format[i]) {
        case 'D':
          return '/';
        case 'F':
          return '-';
        case 'T':
        case 'R':
        case 'r':
          return ':';
        default:
          continue;
      }
    }
    // Non-ASCII bytes belong to letters of the locale's script (as in "%Y年%m月"); they are
    // not taken for a one-byte separator.
    if (c < 0x80 && !std::isalnum(c)) return static_cast<char>(c);
  }
  return fallback;
}

// "utf-8", "UTF8" and "Utf_8" alike become "UTF8". ASCII rules on purpose: toupper would
// follow LC_CTYPE, where a Turkish locale turns 'i' into a non-ASCII capital.
std::string NormalizedCodeset(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c >= 'a' && c <= 'z')
      out.push_back(static_cast<char>(c - 0x20));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      out.push_back(c);
  }
  return out;
}

// strftime writes the texts of the LC_TIME locale in that locale's code set, which may differ
// from the one of LC_CTYPE that nl_langinfo(CODESET) reports.
std::string TimeCodeset() {
  if (const char* name = setlocale(LC_TIME, nullptr)) {
    if (locale_t loc = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) {
      std::string codeset = nl_langinfo_l(CODESET, loc);
      freelocale(loc);
      return codeset;
    }
  }
  return nl_langinfo(CODESET);
}

std::string ToCp1251(const std::string& text) {
  const std::string codeset = NormalizedCodeset(TimeCodeset());
  if (codeset == "UTF8" || codeset == "ANSIX341968" || codeset == "ASCII" || codeset == "USASCII")
    return Utf8ToCp1251(text);
  if (codeset == "CP1251" || codeset == "WINDOWS1251") return text;
  std::string out = text;
  for (char& c : out)
    if (static_cast<unsigned char>(c) >= 0x80) c = kCp1251Missing;
  return out;
}
#endif

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c;
}

struct DateTimeParts {
  int year, month, day, hour, minute, second, millisecond;
};

void AppendNumber(std::string& out, int value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// The original platform's date-time pattern: d m y h n s z, each run of one letter (of either
// case) being one field. A single letter gives the number as it is, a longer run pads it: two
// digits for d m h n s, three for z; "y" and "yy" give the year's last two digits, three or
// more y the year in four. Runs longer than these act as the longest form.
std::string FormatPattern(std::string_view pattern, char date_separator, char time_separator,
                          const DateTimeParts& p) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    const char lower = AsciiLower(c);
    if (std::string_view("dmyhnsz").find(lower) == std::string_view::npos) {
      out.push_back(c == '/' ? date_separator : c == ':' ? time_separator : c);
      ++i;
      continue;
    }
    std::size_t run = 1;
    while (i + run < pattern.size() && AsciiLower(pattern[i + run]) == lower) ++run;
    i += run;
    const bool padded = run > 1;
    int value = 0;
    int width = padded ? 2 : 0;
    switch (lower) {
      case 'd':
        value = p.day;
        break;
      case 'm':
        value = p.month;
        break;
      case 'h':
        value = p.hour;
        break;
      case 'n':
        value = p.minute;
        break;
      case 's':
        value = p.second;
        break;
      case 'y':
        value = run <= 2 ? p.year % 100 : p.year;
        width = run <= 2 ? 2 : 4;
        break;
      case 'z':
        value = p.millisecond;
        width = padded ? 3 : 0;
        break;
    }
    AppendNumber(out, value, width);
  }
  return out;
}

// The original platform's date of a bare time of day (its day zero), for time letters in a
// date pattern and date letters in a time pattern.
constexpr int kZeroYear = 1899, kZeroMonth = 12, kZeroDay = 30;

#ifndef _WIN32
// The locale's date format with every two-digit year (%y) made a four-digit one (%4Y). Some
// locales (C, en_US) show two digits, and a date finding about the year 2101 would then read
// "05/01/01": the year is what the finding is about.
std::string FourDigitYear(const char* format) {
  std::string out = format == nullptr ? "" : format;
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] != '%') continue;
    if (out[i + 1] == 'y') out.replace(i + 1, 1, "4Y");
    ++i;  // the letter after '%' (also "%%") is not a new directive
  }
  return out;
}
#endif

}  // namespace

#ifndef _WIN32
char LocaleRegionalFormats::DateSeparator() const {
  return FindSeparator(nl_langinfo(D_FMT), '.');
}

char LocaleRegionalFormats::TimeSeparator() const {
  return FindSeparator(nl_langinfo(T_FMT), ':');
}

std::string LocaleRegionalFormats::ShortDate(int year, int month, int day) const {
  RequireValidDate(year, month, day);
  return ToCp1251(Strftime(FourDigitYear(nl_langinfo(D_FMT)), MakeTm(year, month, day, 0, 0, 0)));
}

std::string LocaleRegionalFormats::LongTime(int hour, int minute, int second,
                                            int millisecond) const {
  RequireValidTime(hour, minute, second, millisecond);
  // strftime has no field for milliseconds; the long time format shows whole seconds.
  return ToCp1251(
      Strftime(nl_langinfo(T_FMT), MakeTm(kZeroYear, kZeroMonth, kZeroDay, hour, minute, second)));
}
#endif  // _WIN32

FixedRegionalFormats::FixedRegionalFormats(std::string short_date_format, char date_separator,
                                           std::string long_time_format, char time_separator)
    : short_date_format_(std::move(short_date_format)),
      date_separator_(date_separator),
      long_time_format_(std::move(long_time_format)),
      time_separator_(time_separator) {}

std::string FixedRegionalFormats::ShortDate(int year, int month, int day) const {
  RequireValidDate(year, month, day);
  return FormatPattern(short_date_format_, date_separator_, time_separator_,
                       {year, month, day, 0, 0, 0, 0});
}

std::string FixedRegionalFormats::LongTime(int hour, int minute, int second,
                                           int millisecond) const {
  RequireValidTime(hour, minute, second, millisecond);
  return FormatPattern(long_time_format_, date_separator_, time_separator_,
                       {kZeroYear, kZeroMonth, kZeroDay, hour, minute, second, millisecond});
}

}  // namespace plat
