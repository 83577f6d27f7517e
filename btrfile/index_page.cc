// The checks of one index page.
#include "btrfile/index_page.h"

#include "btrfile/byte_reader.h"

namespace btrfile {

bool IndexChild(bool six, std::span<const uint8_t> page, std::size_t at, uint32_t& number) {
  const ByteReader r(page);
  if (six) {
    PageReference ref;
    if (!r.PageRef(at, ref) || ref.none()) return false;
    number = ref.page;
    return true;
  }
  uint32_t value = 0xFFFFFFFF;
  if (!r.Swapped32(at, value) || value == 0xFFFFFFFF) return false;
  number = value;
  return true;
}

IndexPageFault CheckIndexPage(bool six, std::span<const uint8_t> bytes, uint32_t number,
                              std::size_t key, std::size_t entry_length, uint16_t& count,
                              bool& leaf) {
  const ByteReader r(bytes);
  if (six) {
    PageReference own;
    if (!r.PageRef(0, own) || own.page != number || own.type != 0x80 + key)
      return IndexPageFault::kOwnReference;
  } else {
    // 5.x index pages carry their own number and no data-page mark.
    uint32_t own = 0;
    uint8_t usage_high = 0;
    if (!r.Swapped32(0, own) || own != number || !r.U8(5, usage_high) || (usage_high & 0x80))
      return IndexPageFault::kOwnReference;
  }
  uint16_t n = 0;
  if (!r.U16(kIndexCountAt, n) || kIndexHeader + std::size_t{n} * entry_length > bytes.size())
    return IndexPageFault::kCount;
  // A leaf has no child at all, an interior page one at every place.
  uint32_t child = 0;
  const bool is_leaf = !IndexChild(six, bytes, kIndexRightmostAt, child);
  for (std::size_t i = 0; i < n; ++i)
    if (IndexChild(six, bytes, kIndexHeader + i * entry_length, child) == is_leaf)
      return IndexPageFault::kChildren;
  count = n;
  leaf = is_leaf;
  return IndexPageFault::kNone;
}

}  // namespace btrfile
