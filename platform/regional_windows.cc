// The user's regional formats on Windows: the short date and long time formats and the
// separators of the user's locale (GetLocaleInfoEx), read at every call, written the way the
// original platform took them over from the system.
#include <windows.h>

#include <string>

#include "platform/cp1251.h"
#include "platform/regional.h"
#include "platform/windows_text.h"

namespace plat {
namespace {

std::string LocaleText(LCTYPE item, const char* fallback) {
  wchar_t text[128] = {};
  if (GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, item, text, 128) <= 1) return fallback;
  return WideToUtf8(text);
}

char Separator(LCTYPE item, char fallback) {
  const std::string text = LocaleText(item, "");
  return text.size() == 1 ? text[0] : fallback;
}

// A Windows date or time picture (d M y; H h m s; '...' quoted; t the AM/PM mark; g the
// era) as a pattern of FixedRegionalFormats (d m y; h n s). Times show 24 hours, without the
// AM/PM mark; a date always shows four digits of the year, as on Linux, since a finding about
// the year is what the date is shown for. Quoted text is copied as it stands.
std::string PatternOf(const std::string& picture, bool time) {
  std::string out;
  for (std::size_t i = 0; i < picture.size();) {
    const char c = picture[i];
    if (c == '\'') {
      const std::size_t end = picture.find('\'', i + 1);
      out += picture.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
      i = end == std::string::npos ? picture.size() : end + 1;
      continue;
    }
    std::size_t run = 1;
    while (i + run < picture.size() && picture[i + run] == c) ++run;
    i += run;
    if (c == 't' || c == 'g') continue;
    if (time) {
      if (c == 'H' || c == 'h')
        out += std::string(run, 'h');
      else if (c == 'm')
        out += std::string(run, 'n');
      else if (c == 's')
        out += std::string(run, 's');
      else
        out += std::string(run, c);
    } else {
      if (c == 'd')
        out += std::string(run, 'd');
      else if (c == 'M')
        out += std::string(run, 'm');
      else if (c == 'y')
        out += "yyyy";
      else
        out += std::string(run, c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();  // the space before a dropped "tt"
  return Utf8ToCp1251(out);
}

FixedRegionalFormats Current() {
  return FixedRegionalFormats(
      PatternOf(LocaleText(LOCALE_SSHORTDATE, "dd.MM.yyyy"), false), Separator(LOCALE_SDATE, '.'),
      PatternOf(LocaleText(LOCALE_STIMEFORMAT, "HH:mm:ss"), true), Separator(LOCALE_STIME, ':'));
}

}  // namespace

char LocaleRegionalFormats::DateSeparator() const {
  return Separator(LOCALE_SDATE, '.');
}

char LocaleRegionalFormats::TimeSeparator() const {
  return Separator(LOCALE_STIME, ':');
}

std::string LocaleRegionalFormats::ShortDate(int year, int month, int day) const {
  return Current().ShortDate(year, month, day);
}

std::string LocaleRegionalFormats::LongTime(int hour, int minute, int second,
                                            int millisecond) const {
  return Current().LongTime(hour, minute, second, millisecond);
}

}  // namespace plat
