// Compares key values of one key, segment by segment, each segment by its data type, the way
// the engine orders its index; also takes key values out of records and tells null keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "btrfile/key_spec.h"

namespace btrfile {

// How a segment's bytes are ordered. Derived once from a segment's flags and extended type.
enum class SegmentOrder : uint8_t {
  kString,    // fixed length, byte by byte (through the ACS or upper-cased when asked)
  kZstring,   // up to the first zero byte
  kLstring,   // the length byte, then that many bytes
  kSigned,    // signed little-endian integer of any length
  kUnsigned,  // unsigned little-endian integer of any length
  kFloat,     // IEEE 754 single or double
  kDate,      // day, month, 16-bit year: ordered by year, month, day
  kTime,      // hundredths, seconds, minutes, hours: ordered from hours down
  kDecimal,   // packed decimal, sign in the last nibble
  kNumeric,   // ASCII digits, sign punched into the last byte
  kBfloat,    // Microsoft binary format, 4 or 8 bytes
};

// The order of a segment: from its type, and for the types without a rule for their length
// (a float of 6 bytes, a date of 3) unsigned binary, so that every key still has one total order.
SegmentOrder SegmentOrderOf(const KeySegment& segment);

// One key, prepared for many comparisons. The key value is the concatenation of the segments'
// bytes in segment order; it is what the key buffer of a get operation receives.
class KeyComparator {
 public:
  explicit KeyComparator(const KeyDefinition& key);

  // Total length of a key value (sum of the segment lengths).
  std::size_t key_length() const { return key_length_; }

  // <0, 0, >0 as key value a sorts before, with, or after b. Both are key_length() bytes.
  int Compare(const uint8_t* a, const uint8_t* b) const;

  // Copies the key value of `record` into out (key_length() bytes). False when the record is
  // too short to hold every segment.
  // Inline: the key order takes one per record.
  bool Extract(std::span<const uint8_t> record, uint8_t* out) const {
    for (const Segment& s : segments_) {
      if (std::size_t{s.record_offset} + s.length > record.size()) return false;
      std::memcpy(out + s.key_offset, record.data() + s.record_offset, s.length);
    }
    return true;
  }

  // Room Fold needs: at most this many bytes.
  std::size_t folded_capacity() const { return folded_capacity_; }
  // Writes a form of `key_value` (key_length() bytes) that is byte for byte the same for two
  // values exactly when Compare finds them equal, and returns its length: a zstring up to its
  // zero byte, strings through their ACS or upper-cased, -0 as +0, a negative zero decimal as
  // zero. `out` has room for folded_capacity() bytes.
  std::size_t Fold(const uint8_t* key_value, uint8_t* out) const;

  // True when two values are equal exactly when their bytes are (Fold adds nothing that tells
  // two values apart): a caller may hash a value as it stands instead of folding it.
  bool bytewise_equal() const { return bytewise_equal_; }

  // True when the engine leaves a record with this key value out of the key's index: with the
  // null-key flag for all segments, when every segment holds its null value; with the flag for
  // any segment, when one of them does.
  bool IsLeftOut(const uint8_t* key_value) const {
    return (null_all_ || null_any_) && HoldsNullValues(key_value);
  }

 private:
  struct Segment {
    uint16_t record_offset;
    uint16_t key_offset;
    uint16_t length;
    SegmentOrder order;
    bool descending;
    bool upper_case;  // case-insensitive without an ACS
    uint8_t null_value;
    const CollatingSequence* acs;
  };
  std::vector<Segment> segments_;
  std::size_t key_length_ = 0;
  std::size_t folded_capacity_ = 0;
  bool bytewise_equal_ = true;
  bool null_all_ = false;
  bool null_any_ = false;
  // Keeps the ACS tables alive for the raw pointers above.
  std::vector<std::shared_ptr<const CollatingSequence>> acs_keep_;

  // IsLeftOut for a key with a null-key flag.
  bool HoldsNullValues(const uint8_t* key_value) const;
  static int CompareSegment(const Segment& s, const uint8_t* a, const uint8_t* b);
  static std::size_t FoldSegment(const Segment& s, const uint8_t* a, uint8_t* out);
};

}  // namespace btrfile
