// The field value rules of the record check.
#include "engine/field_check.h"

#include <cmath>
#include <cstring>

#include "platform/cp1251.h"

namespace engine {
namespace {

using plat::operator""_cp;

constexpr std::size_t kMaxStringBytes = 255;

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool IsGregorianDate(int year, int month, int day) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  const int days = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  return day <= days;
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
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

// DATE and TIME are read as the 4 bytes their type stores, whatever length the key gives.
constexpr std::size_t kDateTimeBytes = 4;

std::string DateDetail(uint32_t value, const FieldCheckContext& context) {
  const unsigned day = value & 0xFF;
  const unsigned month = (value >> 8) & 0xFF;
  const unsigned year = value >> 16;
  if (day == 0 && month == 0 && year == 0) return {};  // the empty date
  if (day >= 32 && month == 12 && year == 1997 && context.settings.Allow321297) return {};
  if (day > 31 || month > 12 || year > 2100 || day == 0 || month == 0 || year == 0)
    return std::string(" Некорректная дата "_cp) + BtrDateToStr(value, context.regional);
  return {};
}

std::string TimeDetail(uint32_t value, const FieldCheckContext& context) {
  const unsigned hundredths = value & 0xFF;
  const unsigned seconds = (value >> 8) & 0xFF;
  const unsigned minutes = (value >> 16) & 0xFF;
  const unsigned hours = value >> 24;
  if (hundredths > 99 || seconds > 59 || minutes > 59 || hours > 23)
    return std::string(" Некорректное время "_cp) + BtrTimeToStr(value, context.regional);
  return {};
}

std::string StringDetail(std::span<const uint8_t> field, bool term_setting, bool codes_setting) {
  std::size_t examined = 0;
  bool terminated = false;
  bool control_code = false;
  for (; examined < field.size(); ++examined) {
    const uint8_t b = field[examined];
    if (b == 0) {
      terminated = true;
      break;
    }
    if (b <= 31) control_code = true;
  }
  std::string detail;
  if (!terminated && term_setting) detail = " Не нашел терминатор строки в первых 255 байтах "_cp;
  if (control_code && codes_setting) detail = " Нашел символы с кодами 1..31 "_cp;
  if (!detail.empty()) detail.append(reinterpret_cast<const char*>(field.data()), examined);
  return detail;
}

std::string FloatDetail(std::span<const uint8_t> field) {
  double value = 0;
  if (field.size() == sizeof(float)) {
    float f;
    std::memcpy(&f, field.data(), sizeof f);
    value = f;
  } else {
    std::memcpy(&value, field.data(), sizeof value);
  }
  // Only a NaN or an infinity has no number text; every finite value converts.
  if (!std::isfinite(value)) return std::string(" Сомнительное поле float"_cp);
  return {};
}

}  // namespace

bool CheckField(std::span<const uint8_t> record, uint16_t offset, uint16_t length,
                std::string_view type_name, const FieldCheckContext& context,
                std::string& finding) {
  std::size_t bytes = 0;
  enum class Rule { kDate, kTime, kZstring, kString, kFloat } rule;
  if (type_name == "date") {
    rule = Rule::kDate, bytes = kDateTimeBytes;
  } else if (type_name == "time") {
    rule = Rule::kTime, bytes = kDateTimeBytes;
  } else if (type_name == "zstring") {
    rule = Rule::kZstring, bytes = std::min<std::size_t>(length, kMaxStringBytes);
  } else if (type_name == "string") {
    rule = Rule::kString, bytes = std::min<std::size_t>(length, kMaxStringBytes);
  } else if (type_name == "float") {
    // IEEE single and double only; a float key of another length is not tested.
    if (length != sizeof(float) && length != sizeof(double)) return true;
    rule = Rule::kFloat, bytes = length;
  } else {
    return true;
  }

  std::string detail;
  if (offset > record.size() || bytes > record.size() - offset) {
    detail = " Поле выходит за пределы записи"_cp;
  } else {
    const std::span<const uint8_t> field = record.subspan(offset, bytes);
    const CheckSettings& s = context.settings;
    switch (rule) {
      case Rule::kDate:
        detail = DateDetail(Le32(field.data()), context);
        break;
      case Rule::kTime:
        detail = TimeDetail(Le32(field.data()), context);
        break;
      case Rule::kZstring:
        detail = StringDetail(field, s.ZstringTerm, s.Zstring131);
        break;
      case Rule::kString:
        detail = StringDetail(field, s.StringTerm, s.String131);
        break;
      case Rule::kFloat:
        detail = FloatDetail(field);
        break;
    }
  }
  if (detail.empty()) return true;
  finding = std::string("Поле типа "_cp);
  finding += type_name;
  finding += " в позиции "_cp;
  finding += std::to_string(offset);
  finding += detail;
  return false;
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
  return std::to_string(day) + sep + std::to_string(month) + sep + std::to_string(year);
}

std::string BtrTimeToStr(uint32_t value, const plat::RegionalFormats& regional) {
  const int hundredths = static_cast<int>(value & 0xFF);
  const int seconds = static_cast<int>((value >> 8) & 0xFF);
  const int minutes = static_cast<int>((value >> 16) & 0xFF);
  const int hours = static_cast<int>(value >> 24);
  const int ms = hundredths * 10;
  try {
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
