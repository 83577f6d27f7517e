// The index pages of one key walked in order, past the pages that cannot be read.
#include "salvage/index_entries.h"

#include "btrfile/byte_reader.h"
#include "btrfile/key_compare.h"
#include "btrfile/open_file.h"
#include "btrfile/page_cache.h"
#include "btrfile/page_source.h"
#include "btrfile/physical_order.h"

namespace salvage {
namespace {

// Own reference, a counter, the number of entries, the rightmost child; entries follow.
constexpr std::size_t kHeader = 12;
constexpr std::size_t kCountAt = 6;
// An interior page has one more child than entries; this reference leads to the subtree after the
// last entry.
constexpr std::size_t kRightmostAt = 8;
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kNoPage6x = 0xFFFFFF;

}  // namespace

// Each early return leaves readable_ false, which makes Walk do nothing. The definition's stored
// lengths must agree with those computed here, because Enter and Emit derive their offsets from
// the computed ones.
IndexEntries::IndexEntries(btrfile::OpenFile& file, std::size_t key)
    : file_(file), key_number_(key) {
  const btrfile::FileLayout& layout = file.layout();
  const btrfile::KeyDefinition& definition = layout.keys[key];
  // The key number is added to 0x80 to form a page type of one byte, so 0x7F is the highest that
  // fits.
  if (definition.segments.empty() || key > 0x7F) return;
  const uint16_t flags = definition.segments.front().flags;
  const bool repeating =
      (flags & btrfile::kKeyDuplicates) && (flags & btrfile::kKeyRepeatingDuplicates);
  linked_ = (flags & btrfile::kKeyDuplicates) && !repeating;
  key_length_ = btrfile::KeyComparator(definition).key_length();
  // A child reference of 4 bytes, the key, then one record pointer or, for linked duplicates, two:
  // a 10-byte key gives 18 or 22.
  entry_length_ = 4 + key_length_ + (linked_ ? 8 : 4);
  if (key_length_ == 0 || key_length_ > kMaxKey || definition.index_key_length != key_length_ ||
      definition.entry_length != entry_length_ || kHeader + entry_length_ > layout.page_size)
    return;
  // The two 4-byte chain pointers must lie within the record's slot.
  if (linked_ && std::size_t{definition.duplicate_pointer_offset} + 8 > layout.slot_length) return;
  // Set before the root is looked at: a key without a root is readable, and its walk simply yields
  // nothing.
  readable_ = true;
  const btrfile::ByteReader r(definition.root);
  if (layout.is_6x()) {
    btrfile::PageReference ref;
    r.PageRef(0, ref);
    has_root_ = ref.page != kNoPage6x;
    root_ = ref.page;
  } else {
    r.Swapped32(0, root_);
    has_root_ = root_ != kNone;
  }
}

bool IndexEntries::Child(std::span<const uint8_t> page, std::size_t at, uint32_t& number) const {
  const btrfile::ByteReader r(page);
  if (file_.layout().is_6x()) {
    btrfile::PageReference ref;
    if (!r.PageRef(at, ref) || ref.none()) return false;
    number = ref.page;
    return true;
  }
  uint32_t value = kNone;
  if (!r.Swapped32(at, value) || value == kNone) return false;
  number = value;
  return true;
}

bool IndexEntries::Enter(uint32_t number, std::vector<Frame>& path,
                         std::vector<uint64_t>& entered) {
  const btrfile::FileLayout& layout = file_.layout();
  // Key 3 has pages of type 0x83.
  const auto type = static_cast<uint8_t>(0x80 + key_number_);
  if (path.size() == kMaxDepth) return false;
  uint64_t physical = number;
  if (layout.is_6x()) {
    if (file_.physical_order().MapLogical(number, type, physical) != 0) return false;
  } else if (number == 0) {
    return false;  // the FCR
  }
  // Each page once: a reference that comes back to a page would walk it for ever.
  if (physical / 64 >= entered.size()) return false;
  // One bit per physical page: page 130 is bit 2 of word 2.
  uint64_t& bits = entered[physical / 64];
  const uint64_t bit = uint64_t{1} << (physical % 64);
  if (bits & bit) return false;
  // Marked before the page's content is checked, so a page refused below is also refused at any
  // later reference to it.
  bits |= bit;
  std::span<const uint8_t> bytes;
  if (!file_.page_source().single_pages().Page(physical, bytes)) return false;
  const btrfile::ByteReader r(bytes);
  if (layout.is_6x()) {
    btrfile::PageReference own;
    // In 6.x the page names itself by its logical number, so the comparison is with `number`, not
    // `physical`.
    if (!r.PageRef(0, own) || own.page != number || own.type != type) return false;
  } else {
    uint32_t own = 0;
    uint8_t usage_high = 0;
    if (!r.Swapped32(0, own) || own != number || !r.U8(5, usage_high) || (usage_high & 0x80))
      return false;
  }
  uint16_t count = 0;
  // This bound keeps every entry offset inside the page: with 4096 bytes and 18-byte entries, a
  // count of 226 ends at 4080 and passes, while 227 would need 4098.
  if (!r.U16(kCountAt, count) || kHeader + std::size_t{count} * entry_length_ > bytes.size())
    return false;
  uint32_t child = 0;
  // A page without a rightmost child is taken as a leaf, and Walk then looks for no children in
  // its entries.
  path.push_back(Frame{physical, count, 0, !Child(bytes, kRightmostAt, child), false});
  return true;
}

void IndexEntries::Emit(std::span<const uint8_t> page, uint16_t index,
                        const std::function<void(const IndexEntry&)>& entry) const {
  const std::size_t at = kHeader + std::size_t{index} * entry_length_;
  const btrfile::ByteReader r(page);
  IndexEntry e;
  // With a 10-byte key and linked duplicates, entry 1 starts at 34: its key is at 38, `first` at
  // 48 and `last` at 52.
  if (!r.Bytes(at + 4, key_length_, e.key) || !r.Swapped32(at + 4 + key_length_, e.first)) return;
  e.last = e.first;
  if (linked_ && !r.Swapped32(at + 8 + key_length_, e.last)) return;
  entry(e);
}

// An explicit stack replaces recursion. An interior frame alternates between a child and the entry
// after it: with two entries the order is child 0, entry 0, child 1, entry 1, rightmost child, and
// then the frame is popped.
void IndexEntries::Walk(const std::function<void(const IndexEntry&)>& entry,
                        const std::function<void(uint32_t page)>& damaged) {
  if (!readable_ || !has_root_) return;
  btrfile::PageCache& pages = file_.page_source().single_pages();
  std::vector<uint64_t> entered(file_.page_source().page_count() / 64 + 1, 0);
  std::vector<Frame> path;
  if (!Enter(root_, path, entered)) {
    damaged(root_);
    return;
  }
  while (!path.empty()) {
    Frame& top = path.back();
    std::span<const uint8_t> bytes;
    // A page of the path may have left the cache; reading it again gives the same bytes.
    if (!pages.Page(top.physical, bytes)) {
      path.pop_back();
      continue;
    }
    if (top.leaf) {
      for (uint16_t i = 0; i < top.count; ++i) {
        // The callback for the entry before may have read other pages, so the page is fetched
        // again instead of relying on the old span.
        if (!pages.Page(top.physical, bytes)) break;
        Emit(bytes, i, entry);
      }
      path.pop_back();
      continue;
    }
    if (!top.child_done) {
      // The subtree before entry `next` (the rightmost child after the last entry).
      top.child_done = true;
      const std::size_t at =
          top.next == top.count ? kRightmostAt : kHeader + std::size_t{top.next} * entry_length_;
      uint32_t child = 0;
      // The entry after a missing child is still emitted in the next round, because child_done is
      // already set.
      if (!Child(bytes, at, child)) continue;  // an interior page without this child
      // Enter may grow `path` and leave `top` dangling, so child_done is set before the call and
      // `top` is not used after it. A refused child pushes nothing, and the walk goes on with this
      // page's next entry.
      if (!Enter(child, path, entered)) damaged(child);
      continue;
    }
    if (top.next < top.count) Emit(bytes, top.next, entry);
    top.child_done = false;
    // `next` may equal count once, for the rightmost child; the frame goes only when it passes
    // count.
    if (++top.next > top.count) path.pop_back();
  }
}

}  // namespace salvage
