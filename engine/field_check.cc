// The field value rules of the record check.
#include "engine/field_check.h"

#include "platform/cp1251.h"

namespace engine {
namespace {

using field_rules::DateFails;
using field_rules::FieldBytes;
using field_rules::FloatFails;
using field_rules::Le32;
using field_rules::ScanString;
using field_rules::StringFails;
using field_rules::StringScan;
using field_rules::TimeFails;
using plat::operator""_cp;

// Century years count as leap only when divisible by 400: 1900 has 28 days in February, 2000 has
// 29.
bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Decides in BtrDateToStr whether a value may go to the short date format. 29 February 1900 gets a
// limit of 28 days, so it is refused and shown by its parts.
bool IsGregorianDate(int year, int month, int day) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be tested before the table is used: month 0 would index kDays at -1.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  const int days = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  return day <= days;
}

// The separator the formats give, or `fallback` when asking them fails: the texts of these
// values never fail.
template <typename Ask>
char Separator(Ask ask, char fallback) {
  try {
    return ask();
  } catch (...) {
    return fallback;
  }
}

// The detail of a failing string; empty when it passes.
std::string StringDetail(std::span<const uint8_t> field, bool term_setting, bool codes_setting) {
  const StringScan scan = ScanString(field, codes_setting);
  std::string detail;
  if (!scan.terminated && term_setting)
    detail = " Не нашел терминатор строки в первых 255 байтах "_cp;
  // Assigns rather than appends, so a field with both failings reports only the codes. ScanString
  // looks for codes only when codes_setting is on.
  if (scan.control_code && codes_setting) detail = " Нашел символы с кодами 1..31 "_cp;
  // The raw bytes before the terminator follow the text, or the whole field when it has none,
  // control codes included.
  if (!detail.empty()) detail.append(reinterpret_cast<const char*>(field.data()), scan.examined);
  return detail;
}

// Returns false in every case, so a rule can return its result directly. `finding` is overwritten
// before the other texts are read, so neither view may point into it.
bool Fail(std::string_view type_name, uint16_t offset, std::string_view detail,
          std::string& finding) {
  finding = std::string("Поле типа "_cp);
  finding += type_name;
  finding += " в позиции "_cp;
  finding += std::to_string(offset);
  finding += detail;
  return false;
}

}  // namespace

// The match is exact and case-sensitive: "Date" gives kNone, and its field passes untested.
FieldRule FieldRuleOf(std::string_view type_name) {
  if (type_name == "date") return FieldRule::kDate;
  if (type_name == "time") return FieldRule::kTime;
  if (type_name == "zstring") return FieldRule::kZstring;
  if (type_name == "string") return FieldRule::kString;
  if (type_name == "float") return FieldRule::kFloat;
  return FieldRule::kNone;
}

bool CheckField(std::span<const uint8_t> record, uint16_t offset, uint16_t length,
                std::string_view type_name, const FieldCheckContext& context,
                std::string& finding) {
  return CheckField(record, offset, length, FieldRuleOf(type_name), type_name, context, finding);
}

bool CheckField(std::span<const uint8_t> record, uint16_t offset, uint16_t length, FieldRule rule,
                std::string_view type_name, const FieldCheckContext& context,
                std::string& finding) {
  // The size comes from the rule, not just the key: a date key of length 8 reads 4 bytes, a string
  // of 300 reads 255, a float of 10 gives 0.
  const std::size_t bytes = FieldBytes(rule, length);
  // Comes before the bounds test, so an untested field passes even when it lies beyond the record.
  if (bytes == 0) return true;
  // The offset is compared first because the subtraction is unsigned: with 10 bytes and offset 12
  // it would wrap to a huge number. A date at offset 8 of 10 bytes fails, as 4 exceeds 2.
  if (offset > record.size() || bytes > record.size() - offset)
    return Fail(type_name, offset, " Поле выходит за пределы записи"_cp, finding);

  // Each rule first asks only whether the field fails; the texts are built for a finding.
  const std::span<const uint8_t> field = record.subspan(offset, bytes);
  const CheckSettings& s = context.settings;
  switch (rule) {
    case FieldRule::kNone:
      return true;
    case FieldRule::kDate: {
      const uint32_t value = Le32(field.data());
      if (!DateFails(value, s)) return true;
      return Fail(type_name, offset,
                  std::string(" Некорректная дата "_cp) + BtrDateToStr(value, context.regional),
                  finding);
    }
    case FieldRule::kTime: {
      const uint32_t value = Le32(field.data());
      if (!TimeFails(value)) return true;
      return Fail(type_name, offset,
                  std::string(" Некорректное время "_cp) + BtrTimeToStr(value, context.regional),
                  finding);
    }
    case FieldRule::kZstring:
      // StringFails and StringDetail must get the same two settings, or a failing field could be
      // reported with an empty detail.
      if (!StringFails(field, s.ZstringTerm, s.Zstring131)) return true;
      return Fail(type_name, offset, StringDetail(field, s.ZstringTerm, s.Zstring131), finding);
    case FieldRule::kString:
      if (!StringFails(field, s.StringTerm, s.String131)) return true;
      return Fail(type_name, offset, StringDetail(field, s.StringTerm, s.String131), finding);
    case FieldRule::kFloat:
      if (!FloatFails(field)) return true;
      return Fail(type_name, offset, " Сомнительное поле float"_cp, finding);
  }
  return true;
}

std::string BtrDateToStr(uint32_t value, const plat::RegionalFormats& regional) {
  const int day = static_cast<int>(value & 0xFF);
  const int month = static_cast<int>((value >> 8) & 0xFF);
  const int year = static_cast<int>(value >> 16);
  try {
    if (IsGregorianDate(year, month, day)) return regional.ShortDate(year, month, day);
  } catch (...) {
    // A date the formats cannot show is shown by its parts, as an impossible date is.
  }
  const char sep = Separator([&] { return regional.DateSeparator(); }, '.');
  // Parts are not zero-padded: 0x07CD0C20 is day 32, month 12, year 1997 and gives "32.12.1997"
  // with a dot as separator.
  return std::to_string(day) + sep + std::to_string(month) + sep + std::to_string(year);
}

std::string BtrTimeToStr(uint32_t value, const plat::RegionalFormats& regional) {
  const int hundredths = static_cast<int>(value & 0xFF);
  const int seconds = static_cast<int>((value >> 8) & 0xFF);
  const int minutes = static_cast<int>((value >> 16) & 0xFF);
  const int hours = static_cast<int>(value >> 24);
  const int ms = hundredths * 10;
  try {
    // Hundredths of 99 make 990 ms and are accepted; 100 makes 1000 and falls through to the
    // parts. 0x18000000 has hour 24 and gives "24:0:0:0" with a colon.
    if (hours < 24 && minutes < 60 && seconds < 60 && ms < 1000)
      return regional.LongTime(hours, minutes, seconds, ms);
  } catch (...) {
    // As for dates: the parts still show the value.
  }
  const char sep = Separator([&] { return regional.TimeSeparator(); }, ':');
  return std::to_string(hours) + sep + std::to_string(minutes) + sep + std::to_string(seconds) +
         sep + std::to_string(ms);
}

}  // namespace engine
