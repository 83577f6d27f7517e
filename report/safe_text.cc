// SafeName and the other texts of the reports.
#include "report/safe_text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/cp1251.h"

namespace report {
namespace {

// The length of the valid UTF-8 sequence at `at`, 0 when there is none: no overlong forms, no
// surrogates, nothing above U+10FFFF.
std::size_t Utf8SequenceAt(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b = byte(at);
  if (b < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  // C0 and C1 could only begin overlong forms, so two-byte sequences start at C2.
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    // E0 80 80 would be an overlong U+0000, so after E0 the second byte starts at A0. ED A0 80
    // would be the surrogate U+D800, so after ED it ends at 9F.
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused here, before its later bytes are read.
  if (at + length > s.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string SafeName(std::string_view bytes, bool& escaped) {
  escaped = false;
  // The first pass only settles the flag: backslashes are doubled only if some byte needs
  // escaping, so this must be known before anything is written.
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = Utf8SequenceAt(bytes, at);
    if (length == 0) {
      escaped = true;
      break;
    }
    at += length;
  }
  if (!escaped) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = Utf8SequenceAt(bytes, at);
    if (length == 0) {
      char hex[5];
      // The cast keeps a byte such as E9 from being sign-extended and printed as ffffffe9. The
      // bytes 61 5C E9 come out as a\\\xe9.
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(bytes[at]));
      out += hex;
      // Only the one bad byte is passed over, so a valid character right after it survives: E2 41
      // becomes \xe2A.
      ++at;
    } else if (bytes[at] == '\\') {
      out += "\\\\";
      ++at;
    } else {
      out.append(bytes.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::string UnescapeName(std::string_view safe, bool escaped) {
  // Without the flag a backslash is the name's own and must not be read as an escape.
  if (!escaped) return std::string(safe);
  std::string out;
  for (std::size_t at = 0; at < safe.size(); ++at) {
    if (safe[at] != '\\' || at + 1 >= safe.size()) {
      out += safe[at];
    } else if (safe[at + 1] == '\\') {
      out += '\\';
      // Both backslashes are consumed together, so an xe9 after them stays plain text instead of
      // becoming a hex escape.
      ++at;
    } else if (safe[at + 1] == 'x' && at + 3 < safe.size() && HexValue(safe[at + 2]) >= 0 &&
               HexValue(safe[at + 3]) >= 0) {
      out += static_cast<char>(HexValue(safe[at + 2]) * 16 + HexValue(safe[at + 3]));
      at += 3;
    } else {
      out += safe[at];
    }
  }
  return out;
}

std::string FromCp1251(std::string_view cp1251) {
  return plat::Cp1251ToUtf8(cp1251);
}

std::string Rfc3339(double seconds_since_epoch) {
  // floor, not truncation, keeps the fraction from going negative before the epoch: -0.25 gives
  // second -1 and 750 milliseconds.
  const double whole = std::floor(seconds_since_epoch);
  const auto seconds = static_cast<std::time_t>(whole);
  int millis = static_cast<int>(std::lround((seconds_since_epoch - whole) * 1000));
  // Rounding can reach 1000, which would need four digits; it is capped without a carry, so
  // 12.9996 prints as 12.999.
  if (millis > 999) millis = 999;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

}  // namespace report
