// The user's regional formats for dates and times, as the field checks show them.
//
// The check formats a date in the short date format and a time in the long time format of the
// user's settings at the moment of the call, and builds raw texts with the date and time
// separators. On Linux these come from the LC_TIME locale; tests use fixed formats.
#pragma once

#include <string>

namespace plat {

class RegionalFormats {
 public:
  virtual ~RegionalFormats() = default;
  virtual char DateSeparator() const = 0;
  virtual char TimeSeparator() const = 0;
  // A valid date in the short date format; code page 1251 text.
  virtual std::string ShortDate(int year, int month, int day) const = 0;
  // A valid time of day in the long time format; code page 1251 text.
  virtual std::string LongTime(int hour, int minute, int second, int millisecond) const = 0;
  // Both throw std::invalid_argument for what is no date (year 1..9999, the month's days) or
  // no time of day (0..23, 0..59, 0..59, 0..999), as the original platform's encoding did.
};

// The formats of the process's LC_TIME locale (as set by setlocale), read at every call. The
// short date always shows four digits of the year, as the Russian regional settings do; the
// locales that show two (C, en_US) would hide what a finding about the year says.
class LocaleRegionalFormats final : public RegionalFormats {
 public:
  char DateSeparator() const override;
  char TimeSeparator() const override;
  std::string ShortDate(int year, int month, int day) const override;
  std::string LongTime(int hour, int minute, int second, int millisecond) const override;
};

// Fixed formats, written as the original platform wrote them: "dd.mm.yyyy", "d/m/yy",
// "hh:nn:ss", "h:nn:ss.zzz" (d day, m month, y year, h hour, n minute, s second, z millisecond;
// doubled letters pad with zeros; "yy" two digits, "yyyy" four). Other characters are copied,
// except '/' and ':', which stand for the date and time separators.
class FixedRegionalFormats final : public RegionalFormats {
 public:
  FixedRegionalFormats(std::string short_date_format, char date_separator,
                       std::string long_time_format, char time_separator);
  char DateSeparator() const override { return date_separator_; }
  char TimeSeparator() const override { return time_separator_; }
  std::string ShortDate(int year, int month, int day) const override;
  std::string LongTime(int hour, int minute, int second, int millisecond) const override;

 private:
  std::string short_date_format_;
  char date_separator_;
  std::string long_time_format_;
  char time_separator_;
};

}  // namespace plat
