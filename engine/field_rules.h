// The pass-or-fail side of the field rules, inline: the record check asks it for every field
// of every record, and only a failing field goes on to CheckField for the text of its finding.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "engine/check_settings.h"

namespace engine {

// The rule a type name selects. A run decides it once per key field, not once per record.
enum class FieldRule : uint8_t { kNone, kDate, kTime, kZstring, kString, kFloat };

namespace field_rules {

inline constexpr std::size_t kMaxStringBytes = 255;
// DATE and TIME are read as the 4 bytes their type stores, whatever length the key gives.
inline constexpr std::size_t kDateTimeBytes = 4;

inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The bytes a rule reads for a key of `length`; 0 for a field it leaves untested.
inline std::size_t FieldBytes(FieldRule rule, uint16_t length) {
  switch (rule) {
    case FieldRule::kDate:
    case FieldRule::kTime:
      return kDateTimeBytes;
    case FieldRule::kZstring:
    case FieldRule::kString:
      return length < kMaxStringBytes ? length : kMaxStringBytes;
    case FieldRule::kFloat:
      // IEEE single and double only; a float key of another length is not tested.
      return length == sizeof(float) || length == sizeof(double) ? length : 0;
    case FieldRule::kNone:
      break;
  }
  return 0;
}

inline bool DateFails(uint32_t value, const CheckSettings& settings) {
  if (value == 0) return false;  // the empty date
  const unsigned day = value & 0xFF;
  const unsigned month = (value >> 8) & 0xFF;
  const unsigned year = value >> 16;
  // Unsigned: a zero part wraps above its limit, so one compare per part covers both ends.
  const bool outside = (day - 1 > 30u) | (month - 1 > 11u) | (year - 1 > 2099u);
  if (!outside) return false;
  return !(day >= 32 && month == 12 && year == 1997 && settings.Allow321297);
}

inline bool TimeFails(uint32_t value) {
  const unsigned hundredths = value & 0xFF;
  const unsigned seconds = (value >> 8) & 0xFF;
  const unsigned minutes = (value >> 16) & 0xFF;
  const unsigned hours = value >> 24;
  return hundredths > 99 || seconds > 59 || minutes > 59 || hours > 23;
}

// What a STRING or ZSTRING holds up to its terminator (or its end, when it has none).
struct StringScan {
  std::size_t examined = 0;
  bool terminated = false;
  bool control_code = false;  // a code 1..31 before the terminator; only looked for on request
};

inline StringScan ScanString(std::span<const uint8_t> field, bool want_codes) {
  StringScan scan;
  if (field.empty()) return scan;
  const void* zero = std::memchr(field.data(), 0, field.size());
  scan.terminated = zero != nullptr;
  scan.examined = scan.terminated
                      ? static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - field.data())
                      : field.size();
  if (want_codes)
    for (std::size_t i = 0; i < scan.examined && !scan.control_code; ++i)
      scan.control_code = field[i] <= 31;
  return scan;
}

// The index of the first byte below 32, or the field's size when there is none. Eight bytes at
// a time: a byte is below 32 when its top three bits are clear, and the lowest byte that the
// zero-byte test flags is exact (a borrow only runs upwards from a flagged byte).
inline std::size_t FirstLowByte(std::span<const uint8_t> field) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kTopThree = 0xE0E0E0E0E0E0E0E0ull;
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    for (; i + sizeof(uint64_t) <= field.size(); i += sizeof(uint64_t)) {
      uint64_t word;
      std::memcpy(&word, field.data() + i, sizeof word);
      const uint64_t top = word & kTopThree;
      const uint64_t low = (top - kOnes) & ~top & kHighBits;
      if (low != 0) return i + static_cast<std::size_t>(std::countr_zero(low)) / 8;
    }
  }
  for (; i < field.size(); ++i)
    if (field[i] < 32) return i;
  return field.size();
}

inline bool StringFails(std::span<const uint8_t> field, bool term_setting, bool codes_setting) {
  if (!codes_setting) return term_setting && !ScanString(field, false).terminated;
  // The first byte below 32 is the terminator, or a code 1..31 before it.
  const std::size_t low = FirstLowByte(field);
  if (low == field.size()) return term_setting;
  return field[low] != 0;
}

// Only a NaN or an infinity has no number text; every finite value converts.
inline bool FloatFails(std::span<const uint8_t> field) {
  if (field.size() == sizeof(float)) {
    float f;
    std::memcpy(&f, field.data(), sizeof f);
    return !std::isfinite(f);
  }
  double value;
  std::memcpy(&value, field.data(), sizeof value);
  return !std::isfinite(value);
}

// The verdict for a field known to lie inside the record: `field` holds the FieldBytes of its
// rule, which are more than none.
[[gnu::always_inline]] inline bool FieldInsidePasses(std::span<const uint8_t> field, FieldRule rule,
                                                     const CheckSettings& settings) {
  switch (rule) {
    case FieldRule::kDate:
      return !DateFails(Le32(field.data()), settings);
    case FieldRule::kTime:
      return !TimeFails(Le32(field.data()));
    case FieldRule::kZstring:
      return !StringFails(field, settings.ZstringTerm, settings.Zstring131);
    case FieldRule::kString:
      return !StringFails(field, settings.StringTerm, settings.String131);
    case FieldRule::kFloat:
      return !FloatFails(field);
    case FieldRule::kNone:
      break;
  }
  return true;
}

// Whether the field passes its rule: what CheckField answers, without a finding. A field that
// would reach past the record fails.
inline bool FieldPasses(std::span<const uint8_t> record, uint16_t offset, uint16_t length,
                        FieldRule rule, const CheckSettings& settings) {
  const std::size_t bytes = FieldBytes(rule, length);
  if (bytes == 0) return true;
  if (offset > record.size() || bytes > record.size() - offset) return false;
  return FieldInsidePasses(record.subspan(offset, bytes), rule, settings);
}

}  // namespace field_rules
}  // namespace engine
