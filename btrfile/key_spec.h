// The key definitions of a data file as the engine uses them: segments with their place in
// the record, flags, extended type and null value, and the collating sequence of a segment.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace btrfile {

// Key flags as the file stores them.
enum KeyFlag : uint16_t {
  kKeyDuplicates = 0x0001,
  kKeyModifiable = 0x0002,
  kKeyBinary = 0x0004,
  kKeyNullAll = 0x0008,    // left out of the index when every segment holds the null value
  kKeySegmented = 0x0010,  // the next definition is a further segment of the same key
  kKeyAltCollating = 0x0020,
  kKeyDescending = 0x0040,
  kKeyRepeatingDuplicates = 0x0080,
  kKeyExtendedType = 0x0100,
  kKeyNullAny = 0x0200,  // left out of the index when any segment holds the null value
  kKeyCaseInsensitive = 0x0400,
};

// Extended data types.
enum KeyType : uint8_t {
  kTypeString = 0,
  kTypeInteger = 1,
  kTypeFloat = 2,
  kTypeDate = 3,
  kTypeTime = 4,
  kTypeDecimal = 5,
  kTypeMoney = 6,
  kTypeLogical = 7,
  kTypeNumeric = 8,
  kTypeBfloat = 9,
  kTypeLstring = 10,
  kTypeZstring = 11,
  kTypeUnsignedOld = 13,
  kTypeUnsignedBinary = 14,
  kTypeAutoincrement = 15,
};

using CollatingSequence = std::array<uint8_t, 256>;

struct KeySegment {
  uint16_t offset = 0;  // 0-based offset in the record as the caller sees it
  uint16_t length = 0;
  uint16_t flags = 0;          // KeyFlag bits of this segment's definition
  uint8_t type = kTypeString;  // extended type; meaningful with kKeyExtendedType
  uint8_t null_value = 0;
  uint32_t distinct = 0;  // number of distinct key values stored in the definition
  // The collating sequence this segment compares through (kKeyAltCollating), or null.
  std::shared_ptr<const CollatingSequence> acs;
};

struct KeyDefinition {
  std::vector<KeySegment> segments;  // at least one
  // Offset in the record slot of this key's duplicate-chain pointers, for keys with linked
  // duplicates; unused otherwise.
  uint16_t duplicate_pointer_offset = 0;
  // The key's index as its first definition describes it: the root page as stored (bytes 0-3:
  // 6.x a page reference, 5.x a swapped 32-bit page number), the length of the key bytes in an
  // entry, the length of an entry and the most entries an index page holds.
  std::array<uint8_t, 4> root{};
  uint16_t index_key_length = 0;
  uint16_t entry_length = 0;
  uint16_t max_entries = 0;
};

// Where a record lives: the file offset of its slot (5.x) or logical page * page size + offset
// in the page (6.x). Stable for the life of an open file.
using RecordAddress = uint64_t;

}  // namespace btrfile
