// Key comparison by segment type. Every rule here gives a total order on arbitrary bytes: a
// damaged file is the normal input, so a value that breaks its type's layout (a nibble above 9,
// a letter among digits) still sorts somewhere fixed instead of making the sort undefined.
#include "btrfile/key_compare.h"

#include <algorithm>
#include <cstring>

namespace btrfile {

namespace {

int Sign(int v) {
  return (v > 0) - (v < 0);
}

template <typename T>
int Cmp(T a, T b) {
  return (a > b) - (a < b);
}

// Latin letters only: the engine's case-insensitive order without an ACS folds a-z, and bytes
// above 127 keep their own value (no code page is known to the file).
uint8_t UpperLatin(uint8_t c) {
  return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c;
}

// The integers of the usual lengths in one load: sorting compares them millions of times.
template <typename T>
T LoadLe(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);  // the data is little-endian, as is every host we build for
  return v;
}

int CompareUnsignedLe(const uint8_t* a, const uint8_t* b, std::size_t n) {
  for (std::size_t i = n; i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

int CompareSignedLe(const uint8_t* a, const uint8_t* b, std::size_t n) {
  if (n == 0) return 0;
  const auto ha = static_cast<int8_t>(a[n - 1]);
  const auto hb = static_cast<int8_t>(b[n - 1]);
  if (ha != hb) return ha < hb ? -1 : 1;
  return CompareUnsignedLe(a, b, n - 1);
}

// IEEE bits mapped so that unsigned order is numeric order; -0 is folded onto +0, NaNs sort
// beyond the infinities of their sign.
template <typename U>
U FloatSortBits(const uint8_t* p) {
  U u;
  std::memcpy(&u, p, sizeof u);  // the data is little-endian, as is every host we build for
  constexpr U kSign = U{1} << (sizeof(U) * 8 - 1);
  if (u == kSign) u = 0;
  return (u & kSign) ? static_cast<U>(~u) : static_cast<U>(u | kSign);
}

int CompareFloat(const uint8_t* a, const uint8_t* b, std::size_t n) {
  if (n == 4) return Cmp(FloatSortBits<uint32_t>(a), FloatSortBits<uint32_t>(b));
  return Cmp(FloatSortBits<uint64_t>(a), FloatSortBits<uint64_t>(b));
}

int CompareDate(const uint8_t* a, const uint8_t* b) {
  const int ya = a[2] | a[3] << 8, yb = b[2] | b[3] << 8;
  if (int c = Cmp(ya, yb)) return c;
  if (int c = Cmp(a[1], b[1])) return c;
  return Cmp(a[0], b[0]);
}

int CompareTime(const uint8_t* a, const uint8_t* b) {
  for (int i = 3; i >= 0; --i)
    if (int c = Cmp(a[i], b[i])) return c;
  return 0;
}

// Packed decimal: digit i of a value of n bytes (2n - 1 digits, the last nibble the sign).
uint8_t PackedDigit(const uint8_t* p, std::size_t i) {
  return (i % 2 == 0) ? p[i / 2] >> 4 : p[i / 2] & 0x0F;
}

// A signed magnitude compare shared by decimal and numeric: negative zero is zero.
template <typename DigitFn>
int CompareSignedDigits(bool neg_a, bool neg_b, std::size_t digits, DigitFn digit) {
  bool zero_a = true, zero_b = true;
  int mag = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const uint8_t da = digit(0, i), db = digit(1, i);
    zero_a = zero_a && da == 0;
    zero_b = zero_b && db == 0;
    if (mag == 0 && da != db) mag = da < db ? -1 : 1;
  }
  neg_a = neg_a && !zero_a;
  neg_b = neg_b && !zero_b;
  if (neg_a != neg_b) return neg_a ? -1 : 1;
  return neg_a ? -mag : mag;
}

int CompareDecimal(const uint8_t* a, const uint8_t* b, std::size_t n) {
  const auto negative = [](const uint8_t* p, std::size_t len) {
    const uint8_t s = p[len - 1] & 0x0F;
    return s == 0x0D || s == 0x0B;
  };
  const uint8_t* v[2] = {a, b};
  return CompareSignedDigits(negative(a, n), negative(b, n), 2 * n - 1,
                             [&](int w, std::size_t i) { return PackedDigit(v[w], i); });
}

// Numeric: the last byte carries the sign by overpunch: '{' and 'A'..'I' positive 0..9, '}'
// and 'J'..'R' negative 0..9, also 'p'..'y' negative 0..9; a plain digit is positive. Any other
// byte counts as the digit 0 (blanks of right-aligned numbers among them).
uint8_t NumericDigit(uint8_t c) {
  return (c >= '0' && c <= '9') ? c - '0' : 0;
}

void NumericLast(uint8_t c, uint8_t& digit, bool& negative) {
  negative = false;
  digit = 0;
  if (c >= '0' && c <= '9') {
    digit = c - '0';
  } else if (c == '{') {
  } else if (c >= 'A' && c <= 'I') {
    digit = c - 'A' + 1;
  } else if (c == '}') {
    negative = true;
  } else if (c >= 'J' && c <= 'R') {
    digit = c - 'J' + 1, negative = true;
  } else if (c >= 'p' && c <= 'y') {
    digit = c - 'p', negative = true;
  }
}

int CompareNumeric(const uint8_t* a, const uint8_t* b, std::size_t n) {
  uint8_t last[2];
  bool neg[2];
  NumericLast(a[n - 1], last[0], neg[0]);
  NumericLast(b[n - 1], last[1], neg[1]);
  const uint8_t* v[2] = {a, b};
  return CompareSignedDigits(neg[0], neg[1], n, [&](int w, std::size_t i) {
    return i == n - 1 ? last[w] : NumericDigit(v[w][i]);
  });
}

// Microsoft binary format: the last byte is the exponent (0: the value is zero), the byte
// before it holds the sign in bit 7, the mantissa runs from there down to byte 0.
int CompareBfloat(const uint8_t* a, const uint8_t* b, std::size_t n) {
  const auto sign_class = [n](const uint8_t* p) {
    if (p[n - 1] == 0) return 0;
    return (p[n - 2] & 0x80) ? -1 : 1;
  };
  const int ca = sign_class(a), cb = sign_class(b);
  if (ca != cb) return ca < cb ? -1 : 1;
  if (ca == 0) return 0;
  int mag = Cmp(a[n - 1], b[n - 1]);
  if (mag == 0) mag = Cmp(a[n - 2] & 0x7F, b[n - 2] & 0x7F);
  if (mag == 0) mag = CompareUnsignedLe(a, b, n - 2);
  return ca < 0 ? -mag : mag;
}

}  // namespace

SegmentOrder SegmentOrderOf(const KeySegment& s) {
  if (!(s.flags & kKeyExtendedType))
    return (s.flags & kKeyBinary) ? SegmentOrder::kUnsigned : SegmentOrder::kString;
  const std::size_t n = s.length;
  switch (s.type) {
    case kTypeString:
      return SegmentOrder::kString;
    case kTypeZstring:
      return SegmentOrder::kZstring;
    case kTypeLstring:
      return SegmentOrder::kLstring;
    case kTypeInteger:
    case kTypeAutoincrement:
      return SegmentOrder::kSigned;
    case kTypeUnsignedBinary:
    case kTypeUnsignedOld:
    case kTypeLogical:
      return SegmentOrder::kUnsigned;
    case kTypeFloat:
      return (n == 4 || n == 8) ? SegmentOrder::kFloat : SegmentOrder::kUnsigned;
    case kTypeBfloat:
      return (n == 4 || n == 8) ? SegmentOrder::kBfloat : SegmentOrder::kUnsigned;
    case kTypeDate:
      return n == 4 ? SegmentOrder::kDate : SegmentOrder::kUnsigned;
    case kTypeTime:
      return n == 4 ? SegmentOrder::kTime : SegmentOrder::kUnsigned;
    case kTypeDecimal:
    case kTypeMoney:
      return n >= 1 ? SegmentOrder::kDecimal : SegmentOrder::kUnsigned;
    case kTypeNumeric:
      return n >= 1 ? SegmentOrder::kNumeric : SegmentOrder::kUnsigned;
    default:
      // A type code this engine does not know: plain byte order, as a string without ACS.
      return SegmentOrder::kString;
  }
}

KeyComparator::KeyComparator(const KeyDefinition& key) {
  for (const KeySegment& ks : key.segments) {
    Segment s{};
    s.record_offset = ks.offset;
    s.key_offset = static_cast<uint16_t>(key_length_);
    s.length = ks.length;
    s.order = SegmentOrderOf(ks);
    s.descending = (ks.flags & kKeyDescending) != 0;
    s.null_value = ks.null_value;
    const bool text = s.order == SegmentOrder::kString || s.order == SegmentOrder::kZstring ||
                      s.order == SegmentOrder::kLstring;
    if (text && (ks.flags & kKeyAltCollating) && ks.acs) {
      s.acs = ks.acs.get();
      acs_keep_.push_back(ks.acs);
    }
    s.upper_case = text && !(ks.flags & kKeyAltCollating) && (ks.flags & kKeyCaseInsensitive);
    null_all_ = null_all_ || (ks.flags & kKeyNullAll);
    null_any_ = null_any_ || (ks.flags & kKeyNullAny);
    key_length_ += ks.length;
    folded_capacity_ += 2 * std::size_t{ks.length} + 2;
    // Fold copies these orders as they stand; a string of fixed length gets a length before it
    // that is the same for every value.
    const bool as_they_stand = s.order == SegmentOrder::kSigned ||
                               s.order == SegmentOrder::kUnsigned ||
                               s.order == SegmentOrder::kDate || s.order == SegmentOrder::kTime ||
                               (s.order == SegmentOrder::kString && !s.acs && !s.upper_case);
    bytewise_equal_ = bytewise_equal_ && as_they_stand;
    segments_.push_back(s);
  }
}

int KeyComparator::CompareSegment(const Segment& s, const uint8_t* a, const uint8_t* b) {
  const std::size_t n = s.length;
  if (n == 0) return 0;
  switch (s.order) {
    case SegmentOrder::kString:
    case SegmentOrder::kZstring:
    case SegmentOrder::kLstring: {
      std::size_t la = n, lb = n;
      std::size_t from = 0;
      if (s.order == SegmentOrder::kZstring) {
        la = std::find(a, a + n, 0) - a;
        lb = std::find(b, b + n, 0) - b;
      } else if (s.order == SegmentOrder::kLstring) {
        // A length byte beyond the segment is damage; the bytes that are there still count.
        from = 1;
        la = 1 + std::min<std::size_t>(a[0], n - 1);
        lb = 1 + std::min<std::size_t>(b[0], n - 1);
      }
      const std::size_t common = std::min(la, lb);
      if (s.acs) {
        const CollatingSequence& t = *s.acs;
        for (std::size_t i = from; i < common; ++i)
          if (t[a[i]] != t[b[i]]) return t[a[i]] < t[b[i]] ? -1 : 1;
      } else if (s.upper_case) {
        for (std::size_t i = from; i < common; ++i) {
          const uint8_t ua = UpperLatin(a[i]), ub = UpperLatin(b[i]);
          if (ua != ub) return ua < ub ? -1 : 1;
        }
      } else if (common > from) {
        if (int c = std::memcmp(a + from, b + from, common - from)) return Sign(c);
      }
      return Cmp(la, lb);
    }
    case SegmentOrder::kSigned:
      if (n == 2) return Cmp(LoadLe<int16_t>(a), LoadLe<int16_t>(b));
      if (n == 4) return Cmp(LoadLe<int32_t>(a), LoadLe<int32_t>(b));
      if (n == 8) return Cmp(LoadLe<int64_t>(a), LoadLe<int64_t>(b));
      return CompareSignedLe(a, b, n);
    case SegmentOrder::kUnsigned:
      if (n == 2) return Cmp(LoadLe<uint16_t>(a), LoadLe<uint16_t>(b));
      if (n == 4) return Cmp(LoadLe<uint32_t>(a), LoadLe<uint32_t>(b));
      if (n == 8) return Cmp(LoadLe<uint64_t>(a), LoadLe<uint64_t>(b));
      return CompareUnsignedLe(a, b, n);
    case SegmentOrder::kFloat:
      return CompareFloat(a, b, n);
    case SegmentOrder::kDate:
      return CompareDate(a, b);
    case SegmentOrder::kTime:
      return CompareTime(a, b);
    case SegmentOrder::kDecimal:
      return CompareDecimal(a, b, n);
    case SegmentOrder::kNumeric:
      return CompareNumeric(a, b, n);
    case SegmentOrder::kBfloat:
      return CompareBfloat(a, b, n);
  }
  return 0;
}

int KeyComparator::Compare(const uint8_t* a, const uint8_t* b) const {
  for (const Segment& s : segments_) {
    int c = CompareSegment(s, a + s.key_offset, b + s.key_offset);
    if (c != 0) return s.descending ? -c : c;
  }
  return 0;
}

std::size_t KeyComparator::FoldSegment(const Segment& s, const uint8_t* a, uint8_t* out) {
  const std::size_t n = s.length;
  if (n == 0) return 0;
  std::size_t w = 0;
  switch (s.order) {
    case SegmentOrder::kString:
    case SegmentOrder::kZstring:
    case SegmentOrder::kLstring: {
      std::size_t la = n, from = 0;
      if (s.order == SegmentOrder::kZstring) {
        la = std::find(a, a + n, 0) - a;
      } else if (s.order == SegmentOrder::kLstring) {
        from = 1;
        la = 1 + std::min<std::size_t>(a[0], n - 1);
      }
      // The length first, so that a value and a longer one starting with it differ.
      out[w++] = static_cast<uint8_t>(la);
      out[w++] = static_cast<uint8_t>(la >> 8);
      for (std::size_t i = from; i < la; ++i)
        out[w++] = s.acs ? (*s.acs)[a[i]] : s.upper_case ? UpperLatin(a[i]) : a[i];
      return w;
    }
    case SegmentOrder::kFloat:
      if (n == 4) {
        const uint32_t u = FloatSortBits<uint32_t>(a);
        std::memcpy(out, &u, sizeof u);
      } else {
        const uint64_t u = FloatSortBits<uint64_t>(a);
        std::memcpy(out, &u, sizeof u);
      }
      return n;
    case SegmentOrder::kDecimal:
    case SegmentOrder::kNumeric: {
      // The digits, then the sign, which a zero does not have.
      bool negative = false, zero = true;
      const std::size_t digits = s.order == SegmentOrder::kDecimal ? 2 * n - 1 : n;
      uint8_t last = 0;
      if (s.order == SegmentOrder::kDecimal) {
        const uint8_t sign = a[n - 1] & 0x0F;
        negative = sign == 0x0D || sign == 0x0B;
      } else {
        NumericLast(a[n - 1], last, negative);
      }
      for (std::size_t i = 0; i < digits; ++i) {
        const uint8_t d = s.order == SegmentOrder::kDecimal ? PackedDigit(a, i)
                          : i == n - 1                      ? last
                                                            : NumericDigit(a[i]);
        zero = zero && d == 0;
        out[w++] = d;
      }
      out[w++] = negative && !zero ? 1 : 0;
      return w;
    }
    case SegmentOrder::kBfloat:
      if (a[n - 1] == 0) {
        out[w++] = 0;  // every value with exponent 0 is zero
        return w;
      }
      std::memcpy(out, a, n);
      return n;
    case SegmentOrder::kSigned:
    case SegmentOrder::kUnsigned:
    case SegmentOrder::kDate:
    case SegmentOrder::kTime:
      break;
  }
  // Every byte counts in these orders.
  std::memcpy(out, a, n);
  return n;
}

std::size_t KeyComparator::Fold(const uint8_t* key_value, uint8_t* out) const {
  std::size_t w = 0;
  for (const Segment& s : segments_) w += FoldSegment(s, key_value + s.key_offset, out + w);
  return w;
}

bool KeyComparator::HoldsNullValues(const uint8_t* key_value) const {
  bool all = true, any = false;
  for (const Segment& s : segments_) {
    const uint8_t* p = key_value + s.key_offset;
    const bool null = std::all_of(p, p + s.length, [&](uint8_t c) { return c == s.null_value; });
    all = all && null;
    any = any || null;
  }
  return null_any_ ? any : all;
}

}  // namespace btrfile
