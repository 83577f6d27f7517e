// Field value checks: the rules for DATE, TIME, ZSTRING, STRING and FLOAT key fields, and the
// texts of DATE and TIME values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/check_settings.h"
#include "engine/field_rules.h"
#include "platform/regional.h"

namespace engine {

// What the rules look at besides the field: the settings Allow321297, ZstringTerm,
// Zstring131, StringTerm, String131, and the user's date and time formats.
struct FieldCheckContext {
  const CheckSettings& settings;
  const plat::RegionalFormats& regional;
};

// Tests the field of `type_name` at `offset` of `record`. Returns true when it passes; else
// false with the finding ("Поле типа <type> в позиции <offset><detail>") in `finding`, which is
// left alone on success. Reads nothing outside `record`: a field that would reach past it is
// itself a finding. Type names other than the five pass untested.
bool CheckField(std::span<const uint8_t> record, uint16_t offset, uint16_t length,
                std::string_view type_name, const FieldCheckContext& context, std::string& finding);

// The rule of a type name; kNone for names other than the five.
FieldRule FieldRuleOf(std::string_view type_name);

// CheckField with the rule decided beforehand; `type_name` is only written into the finding.
// A passing field costs no allocation.
bool CheckField(std::span<const uint8_t> record, uint16_t offset, uint16_t length, FieldRule rule,
                std::string_view type_name, const FieldCheckContext& context, std::string& finding);

// A DATE (byte 0 day, byte 1 month, bytes 2-3 year) in the short date format when it is a
// Gregorian date, else "day<sep>month<sep>year".
std::string BtrDateToStr(uint32_t value, const plat::RegionalFormats& regional);

// A TIME (byte 0 hundredths, 1 seconds, 2 minutes, 3 hours) in the long time format when it is
// a time of day, else "h<sep>m<sep>s<sep>ms" with the hundredths times 10 as milliseconds.
std::string BtrTimeToStr(uint32_t value, const plat::RegionalFormats& regional);

}  // namespace engine
