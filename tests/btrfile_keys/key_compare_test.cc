// Key comparison: for every segment type, values whose key order differs from their byte
// order, given as groups of equal values from the smallest up; plus key value extraction and
// the null-key rules.
#include "btrfile/key_compare.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "tests/btrfile_keys/key_bytes.h"

namespace btrfile {
namespace {

using keytest::Bytes;
using namespace keytest;

// Checks KeyComparator against values whose key order is known beforehand. Each OrderCase pairs
// one segment with its values in key order, and Cases() feeds two parameterised tests: one
// compares every pair of values, the other checks that Fold gives a pair the same output just when
// it shares a group. Separate tests take a three-segment key from records through Extract to
// Compare, and try Extract at the shortest record that fits. NullCase drives the last test, which
// hands ready-made key values to IsLeftOut. Each test builds its own KeyDefinition and fills it
// before making the comparator from it.
struct OrderCase {
  const char* name;
  KeySegment segment;
  std::vector<std::vector<Bytes>> groups;  // ascending; values within a group compare equal
};

// Test names carry the case name; print that, not the bytes of the case.
inline void PrintTo(const OrderCase& c, std::ostream* os) {
  *os << c.name;
}

// The default flag makes the type code count. Cases that pass other flags check the opposite: with
// flags 0 an integer segment must still put "AB" before "BA", though as little-endian integers
// they are 0x4241 and 0x4142, the other way round. Offset and null value stay at the defaults of
// KeySegment, and tests that need others set them afterwards.
KeySegment Seg(uint16_t length, uint8_t type, uint16_t flags = kKeyExtendedType) {
  KeySegment s;
  s.length = length;
  s.type = type;
  s.flags = flags;
  return s;
}

// Sets the flag and the table together, on a copy of the segment, so the flags the caller chose
// are kept.
KeySegment WithAcs(KeySegment s, std::shared_ptr<const CollatingSequence> acs) {
  s.flags |= kKeyAltCollating;
  s.acs = std::move(acs);
  return s;
}

// A table that turns the byte order round: 'a' (97) weighs 158 and 'b' (98) weighs 157, so "b"
// comes first. In the zstring case the text must end at its zero before the table applies: a
// mapped zero would weigh 255 and put "a" after "ab" (158, 157), while the case wants the shorter
// text first.
std::shared_ptr<const CollatingSequence> ReversedAcs() {
  auto t = std::make_shared<CollatingSequence>();
  for (int i = 0; i < 256; ++i) (*t)[i] = static_cast<uint8_t>(255 - i);
  return t;
}

const double kInf = std::numeric_limits<double>::infinity();

// Every value must be exactly as long as its segment, since the comparator gets a bare pointer
// with no length. Groups stand in the order the key gives, so a descending case lists its largest
// value first, and a zstring that continues another, such as "ab", comes before "a". To add a
// value equal to one already there, put it in the same group, as a group of its own would demand
// that the two differ.
std::vector<OrderCase> Cases() {
  // Many values sit where a wrong rule would show. In the case-insensitive strings '[' (0x5B) lies
  // between 'Z' (0x5A) and 'z' (0x7A), so "z" comes before it only if letters fold to upper case.
  // The two-byte logicals 1 and 256 are 01 00 and 00 01, which byte order would swap. The lstring
  // with length byte 0xC8 claims 200 characters in a 4-byte segment, so just its 3 remaining bytes
  // "abd" count, and it follows "abc".
  return {
      {"Integer1", Seg(1, kTypeInteger), {{I8(-128)}, {I8(-1)}, {I8(0)}, {I8(127)}}},
      {"Integer2",
       Seg(2, kTypeInteger),
       {{I16(-300)}, {I16(-1)}, {I16(0)}, {I16(1)}, {I16(255)}, {I16(256)}, {I16(32767)}}},
      {"Integer4",
       Seg(4, kTypeInteger),
       {{I32(std::numeric_limits<int32_t>::min())},
        {I32(-65536)},
        {I32(-1)},
        {I32(0)},
        {I32(65535)},
        {I32(65536)}}},
      {"Integer8",
       Seg(8, kTypeInteger),
       {{I64(std::numeric_limits<int64_t>::min())},
        {I64(-1)},
        {I64(0)},
        {I64(255)},
        {I64(int64_t{1} << 40)}}},
      {"IntegerOddLength",
       Seg(3, kTypeInteger),
       {{{0xFF, 0xFF, 0x80}}, {{0xFF, 0xFF, 0xFF}}, {{0, 0, 0}}, {{0xFF, 0, 0}}, {{0, 1, 0}}}},
      {"Autoincrement4", Seg(4, kTypeAutoincrement), {{I32(-5)}, {I32(3)}, {I32(1000)}}},
      {"UnsignedBinary2",
       Seg(2, kTypeUnsignedBinary),
       {{U16(1)}, {U16(255)}, {U16(256)}, {U16(65535)}}},
      {"UnsignedBinary3",
       Seg(3, kTypeUnsignedBinary),
       {{{0xFF, 0, 0}}, {{0, 1, 0}}, {{0xFF, 0xFF, 0xFF}}}},
      {"UnsignedOldCode", Seg(2, kTypeUnsignedOld), {{U16(255)}, {U16(256)}}},
      {"BinaryWithoutExtendedType", Seg(2, kTypeString, kKeyBinary), {{Str("BA")}, {Str("AB")}}},
      {"StringWithoutExtendedType", Seg(2, kTypeInteger, 0), {{Str("AB")}, {Str("BA")}}},
      {"StringBytesAbove127",
       Seg(2, kTypeString),
       {{Str("A\x7F")}, {Str("A\x80")}, {Str("A\xFF")}}},
      {"StringCaseInsensitive",
       Seg(3, kTypeString, kKeyExtendedType | kKeyCaseInsensitive),
       {{Str("a\0\0", 3), Str("A\0\0", 3)},
        {Str("abc"), Str("ABC"), Str("aBc")},
        {Str("ABD"), Str("abd")},
        {Str("Z\0\0", 3), Str("z\0\0", 3)},
        {Str("[\0\0", 3)},
        {Str("\xC0\0\0", 3)},  // Cyrillic letters keep their own bytes: А before а
        {Str("\xE0\0\0", 3)}}},
      {"StringAcs", WithAcs(Seg(1, kTypeString), ReversedAcs()), {{Str("b")}, {Str("a")}}},
      {"ZstringAcs",
       WithAcs(Seg(3, kTypeZstring), ReversedAcs()),
       {{Str("b\0\0", 3)}, {Str("a\0\0", 3)}, {Str("ab\0", 3)}, {Str("aa\0", 3)}}},
      {"Zstring",
       Seg(5, kTypeZstring),
       {{Str("\0xxxx", 5), Str("\0\0\0\0\0", 5)},
        {Str("a\0zzz", 5), Str("a\0\0\0\0", 5)},
        {Str("ab\0\0\0", 5)},
        {Str("abcde")},  // no terminator: the whole segment
        {Str("b\0\0\0\0", 5)}}},
      {"Lstring",
       Seg(4, kTypeLstring),
       {{Str("\0zzz", 4), Str("\0aaa", 4)},
        {Str("\x02"
             "abz"),
         Str("\x02"
             "abq")},
        {Str("\x03"
             "abc")},
        {Str("\xC8"
             "abd")},  // a length beyond the segment counts the bytes there are
        {Str("\x01"
             "bzz")}}},
      {"Float4",
       Seg(4, kTypeFloat),
       {{F32(-kInf)},
        {F32(-2.5f)},
        {F32(-1.0f)},
        {F32(-0.0f), F32(0.0f)},
        {F32(1e-30f)},
        {F32(1.0f)},
        {F32(2.5f)},
        {F32(kInf)}}},
      {"Float8",
       Seg(8, kTypeFloat),
       {{F64(-1e300)},
        {F64(-1.0)},
        {F64(-1e-300)},
        {F64(-0.0), F64(0.0)},
        {F64(0.5)},
        {F64(1e300)}}},
      {"Date",
       Seg(4, kTypeDate),
       {{Date(0, 0, 0)},
        {Date(31, 12, 1999)},
        {Date(1, 1, 2000)},
        {Date(2, 1, 2000)},
        {Date(1, 2, 2000)},
        {Date(1, 1, 2001)}}},
      {"Time",
       Seg(4, kTypeTime),
       {{Time(0, 0, 0, 99)},
        {Time(0, 0, 1, 0)},
        {Time(0, 1, 0, 0)},
        {Time(1, 0, 0, 0)},
        {Time(23, 59, 59, 99)}}},
      {"Decimal",
       Seg(3, kTypeDecimal),
       {{{0x12, 0x34, 0x5D}},                      // -12345
        {{0x00, 0x00, 0x2B}},                      // -2, sign B
        {{0x00, 0x00, 0x1D}},                      // -1
        {{0x00, 0x00, 0x0D}, {0x00, 0x00, 0x0C}},  // -0 is 0
        {{0x00, 0x00, 0x1C}},                      // 1
        {{0x00, 0x09, 0x9F}},                      // 99, sign F
        {{0x12, 0x34, 0x5C}}}},
      {"Money",
       Seg(2, kTypeMoney),
       {{{0x10, 0x0D}}, {{0x01, 0x0D}}, {{0x01, 0x0C}}, {{0x10, 0x0C}}}},
      {"Numeric",
       Seg(3, kTypeNumeric),
       {{Str("12L")},                                      // -123
        {Str("00N"), Str("00u")},                          // -5, upper- and lower-case punch
        {Str("00}"), Str("000"), Str("00{"), Str(" 0{")},  // zero whatever its sign
        {Str("005")},
        {Str("01E")},  // +15
        {Str("123")}}},
      {"Logical1", Seg(1, kTypeLogical), {{{0}}, {{1}}}},
      {"Logical2", Seg(2, kTypeLogical), {{U16(1)}, {U16(256)}}},
      {"Bfloat4",
       Seg(4, kTypeBfloat),
       {{{0, 0, 0x80, 0x82}},                   // -2
        {{0, 0, 0x80, 0x81}},                   // -1
        {{0, 0, 0, 0}, {0x12, 0x34, 0x56, 0}},  // exponent 0 is zero
        {{0, 0, 0, 0x80}},                      // 0.5
        {{0, 0, 0, 0x81}},                      // 1
        {{0, 0, 0x40, 0x81}},                   // 1.5
        {{0, 0, 0, 0x82}}}},                    // 2
      {"Bfloat8",
       Seg(8, kTypeBfloat),
       {{{0, 0, 0, 0, 0, 0, 0x80, 0x81}},
        {{0, 0, 0, 0, 0, 0, 0, 0}},
        {{0xFF, 0, 0, 0, 0, 0, 0, 0x81}},
        {{0, 0, 0, 0, 0, 0, 0x01, 0x81}}}},
      {"IntegerDescending",
       Seg(2, kTypeInteger, kKeyExtendedType | kKeyDescending),
       {{I16(5)}, {I16(1)}, {I16(-3)}}},
      {"ZstringDescending",
       Seg(2, kTypeZstring, kKeyExtendedType | kKeyDescending),
       {{Str("b\0", 2)}, {Str("ab")}, {Str("a\0", 2)}}},
      {"UnknownTypeIsByteOrder", Seg(2, 12), {{Str("AB")}, {Str("BA")}}},
  };
}

class SegmentOrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(SegmentOrderTest, ValuesCompareAsTheirGroups) {
  const OrderCase& c = GetParam();
  KeyDefinition key;
  key.segments.push_back(c.segment);
  KeyComparator cmp(key);
  ASSERT_EQ(cmp.key_length(), c.segment.length);
  for (std::size_t ga = 0; ga < c.groups.size(); ++ga) {
    // Both indexes run over all groups, so each pair is compared both ways round and each value
    // also with itself. A comparison right in one direction only would fail here.
    for (std::size_t gb = 0; gb < c.groups.size(); ++gb) {
      for (const Bytes& a : c.groups[ga]) {
        for (const Bytes& b : c.groups[gb]) {
          // Checked before Compare, which would read past the end of a vector shorter than the
          // segment.
          ASSERT_EQ(a.size(), c.segment.length);
          ASSERT_EQ(b.size(), c.segment.length);
          const int got = cmp.Compare(a.data(), b.data());
          // The expected sign: groups 0 and 2 give -1, 2 and 0 give 1, the same group 0. The
          // result of Compare is cut down to its sign in the same way, so its size does not
          // matter.
          const int want = (ga > gb) - (ga < gb);
          EXPECT_EQ((got > 0) - (got < 0), want)
              << "group " << ga << " against group " << gb << ": " << Hex(a) << " vs " << Hex(b);
        }
      }
    }
  }
}

// The folded form the structure check hashes: one form per group, another for every other group.
TEST_P(SegmentOrderTest, ValuesFoldAlikeExactlyWithinTheirGroups) {
  const OrderCase& c = GetParam();
  KeyDefinition key;
  key.segments.push_back(c.segment);
  KeyComparator cmp(key);
  const auto fold = [&](const Bytes& v) {
    // Fold writes into a buffer of the full capacity and returns the length it used. Cutting the
    // vector to that length keeps unused bytes out of the comparison, and makes forms of different
    // lengths unequal.
    Bytes out(cmp.folded_capacity());
    out.resize(cmp.Fold(v.data(), out.data()));
    return out;
  };
  // Folded forms are tested for equality alone, not for order. The decimals 00 00 0D and 00 00 0C
  // are both zero and must fold alike, while 00 00 1C must not match them.
  for (std::size_t ga = 0; ga < c.groups.size(); ++ga)
    for (std::size_t gb = 0; gb < c.groups.size(); ++gb)
      for (const Bytes& a : c.groups[ga])
        for (const Bytes& b : c.groups[gb])
          EXPECT_EQ(fold(a) == fold(b), ga == gb)
              << "group " << ga << " against group " << gb << ": " << Hex(a) << " vs " << Hex(b);
  // An order that says its values may be hashed as they stand: equal bytes exactly within a
  // group.
  if (!cmp.bytewise_equal()) return;
  // A comparator that answers true for a type with several spellings of one value fails here: the
  // zstrings "a\0zzz" and "a\0\0\0\0" share a group but differ in bytes. One that answers false
  // has already left the test, so a needless false goes unnoticed.
  for (std::size_t ga = 0; ga < c.groups.size(); ++ga)
    for (std::size_t gb = 0; gb < c.groups.size(); ++gb)
      for (const Bytes& a : c.groups[ga])
        for (const Bytes& b : c.groups[gb])
          EXPECT_EQ(a == b, ga == gb) << "bytes, group " << ga << " against group " << gb << ": "
                                      << Hex(a) << " vs " << Hex(b);
}

// The case name becomes part of the test name, so gtest needs it unique and made of ASCII letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Types, SegmentOrderTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<OrderCase>& info) {
                           return std::string(info.param.name);
                         });

// Integer descending, then a case-insensitive string, then a date: the first segment that
// differs decides, and its own rule and direction apply.
TEST(KeyComparatorTest, SegmentedKeyOfMixedTypes) {
  KeyDefinition key;
  // The first segment of the key lies at offset 4, behind the second at offset 0, so the order of
  // the segments in the key is not their order in the record. All but the last carry
  // kKeySegmented.
  KeySegment a = Seg(2, kTypeInteger, kKeyExtendedType | kKeySegmented | kKeyDescending);
  a.offset = 4;
  KeySegment b = Seg(2, kTypeString, kKeyExtendedType | kKeySegmented | kKeyCaseInsensitive);
  b.offset = 0;
  KeySegment c = Seg(4, kTypeDate);
  c.offset = 8;
  key.segments = {a, b, c};
  KeyComparator cmp(key);
  ASSERT_EQ(cmp.key_length(), 8u);

  // Lays the fields where the segments expect them: text at 0, integer at 4, date at 8. Bytes 2-3
  // and 6-7 belong to no segment and stay zero.
  const auto record = [](int16_t n, const char* s, Bytes date) {
    Bytes r(12, 0);
    std::memcpy(r.data(), s, 2);
    Bytes v = I16(n);
    std::memcpy(r.data() + 4, v.data(), 2);
    std::memcpy(r.data() + 8, date.data(), 4);
    return r;
  };
  // The integer descends, so 7 comes before 1 and 1 before -2, whatever follows. Among the three
  // records with 1, "AA" comes first despite its later date. "ab" and "AB" are equal without case,
  // which leaves 5 and 6 March 1999 to decide.
  const std::vector<Bytes> ascending = {
      record(7, "zz", Date(1, 1, 1990)),  record(1, "AA", Date(1, 1, 2000)),
      record(1, "ab", Date(5, 3, 1999)),  record(1, "AB", Date(6, 3, 1999)),
      record(-2, "aa", Date(1, 1, 1990)),
  };
  std::vector<Bytes> keys;
  for (const Bytes& r : ascending) {
    Bytes k(cmp.key_length());
    // Extract gathers the segments in key order, and Compare works on that packed form, not on the
    // record. The first record becomes 07 00, 7A 7A, 01 01 C6 07.
    ASSERT_TRUE(cmp.Extract(r, k.data()));
    keys.push_back(k);
  }
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::size_t j = 0; j < keys.size(); ++j) {
      const int got = cmp.Compare(keys[i].data(), keys[j].data());
      EXPECT_EQ((got > 0) - (got < 0), (i > j) - (i < j)) << i << " vs " << j;
    }
}

TEST(KeyComparatorTest, ExtractRefusesRecordTooShortForTheKey) {
  KeyDefinition key;
  KeySegment s = Seg(4, kTypeInteger);
  s.offset = 6;
  key.segments = {s};
  KeyComparator cmp(key);
  uint8_t out[4];
  // The segment covers bytes 6 to 9, so a record of 10 bytes just holds it and one of 9 lacks its
  // last byte.
  EXPECT_TRUE(cmp.Extract(Bytes(10, 1), out));
  EXPECT_FALSE(cmp.Extract(Bytes(9, 1), out));
}

// One key value and whether the index should leave it out. The flags go to both segments alike.
struct NullCase {
  const char* name;
  uint16_t flags;
  Bytes key_value;  // two segments of 2 bytes; null values 0x20 and 0x00
  bool left_out;
};

// Test names carry the case name; print that, not the bytes of the case.
inline void PrintTo(const NullCase& c, std::ostream* os) {
  *os << c.name;
}

class NullKeyTest : public testing::TestWithParam<NullCase> {};

TEST_P(NullKeyTest, LeftOutAsTheFlagSays) {
  const NullCase& c = GetParam();
  KeyDefinition key;
  // The | yields an int, so the cast brings it back to the 16 bits that Seg takes. Only the first
  // of the two segments is marked as having another after it.
  KeySegment a = Seg(2, kTypeString, static_cast<uint16_t>(c.flags | kKeySegmented));
  a.null_value = 0x20;
  KeySegment b = Seg(2, kTypeString, c.flags);
  b.offset = 2;
  key.segments = {a, b};
  KeyComparator cmp(key);
  // The key value is passed as Extract would pack it, first segment then second, so no record is
  // needed.
  EXPECT_EQ(cmp.IsLeftOut(c.key_value.data()), c.left_out);
}

// A segment is null only when all its bytes equal its own null value. So 20 21 00 00 stays in
// under kKeyNullAll, as 0x21 spoils the first segment, and 20 41 00 05 stays in under kKeyNullAny,
// as each segment has just one null byte. With neither flag, even an all-null key stays in.
INSTANTIATE_TEST_SUITE_P(
    Flags, NullKeyTest,
    testing::Values(NullCase{"NoFlagAllNull", 0, {0x20, 0x20, 0, 0}, false},
                    NullCase{"AllSegmentsAllNull", kKeyNullAll, {0x20, 0x20, 0, 0}, true},
                    NullCase{"AllSegmentsOneNull", kKeyNullAll, {0x20, 0x20, 0, 1}, false},
                    NullCase{"AllSegmentsPartlyNull", kKeyNullAll, {0x20, 0x21, 0, 0}, false},
                    NullCase{"AnySegmentNoneNull", kKeyNullAny, {0x41, 0x20, 1, 0}, false},
                    NullCase{"AnySegmentSecondNull", kKeyNullAny, {0x41, 0x41, 0, 0}, true},
                    NullCase{"AnySegmentFirstNull", kKeyNullAny, {0x20, 0x20, 5, 0}, true},
                    NullCase{
                        "AnySegmentNullByteNotNullValue", kKeyNullAny, {0x20, 0x41, 0, 5}, false}),
    [](const testing::TestParamInfo<NullCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace btrfile
