// What one index page must hold wherever a walk meets it: its own reference, an entry count
// that fits the page, and children at every place or at none. Shared by the walk that answers
// gets by key and by the structure check, which walk the same trees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace btrfile {

// Own reference, a counter, the number of entries, the rightmost child; entries follow.
inline constexpr std::size_t kIndexHeader = 12;
inline constexpr std::size_t kIndexCountAt = 6;
inline constexpr std::size_t kIndexRightmostAt = 8;

// The child reference at `at` of an index page: false when it names none. 6.x: the page bits
// of a page reference (the page itself and the allocation table tell whether it is an index
// page of the key); 5.x: a swapped 32-bit page number.
bool IndexChild(bool six, std::span<const uint8_t> page, std::size_t at, uint32_t& number);

enum class IndexPageFault : uint8_t {
  kNone,
  kOwnReference,  // the page does not name itself (6.x: as an index page of the key)
  kCount,         // more entries than the page holds
  kChildren,      // children at some places and not at others
};

// Checks page `number` of key `key` whose entries are `entry_length` bytes; sets `count` and
// `leaf` when it returns kNone.
IndexPageFault CheckIndexPage(bool six, std::span<const uint8_t> bytes, uint32_t number,
                              std::size_t key, std::size_t entry_length, uint16_t& count,
                              bool& leaf);

}  // namespace btrfile
