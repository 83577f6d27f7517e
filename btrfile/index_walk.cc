// The index walk: pages, entries, records and duplicate chains of one key, checked as met.
#include "btrfile/index_walk.h"

#include <algorithm>
#include <cstring>

#include "btrfile/byte_reader.h"
#include "btrfile/index_page.h"
#include "btrfile/open_file.h"
#include "btrfile/page_cache.h"
#include "btrfile/page_source.h"
#include "btrfile/physical_order.h"
#include "btrieve/engine_api.h"

namespace btrfile {
namespace {

constexpr int16_t kOk = btr::kStatusSuccess;
constexpr int16_t kDamaged = btr::kStatusIoError;
constexpr int16_t kEnd = btr::kStatusEndOfFile;
constexpr int16_t kNoPosition = 8;

constexpr std::size_t kHeader = kIndexHeader;
constexpr std::size_t kRightmostAt = kIndexRightmostAt;
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kNoPage6x = 0xFFFFFF;
constexpr std::size_t kPageHeader = PhysicalOrder::kPageHeader;
// Records of a leaf whose slots are fetched ahead of the walk at a time.
constexpr int kFetchAhead = 8;

}  // namespace

IndexWalk::IndexWalk(OpenFile& file, PageCache& pages, std::size_t key)
    : file_(file),
      pages_(pages),
      key_number_(key),
      key_(file.layout().keys[key]),
      comparator_(key_) {}

int16_t IndexWalk::CheckDefinition() {
  if (definition_ != 1) return definition_;
  const FileLayout& layout = file_.layout();
  definition_ = kDamaged;
  if (key_.segments.empty() || key_number_ > 0x7F) return definition_;
  const uint16_t flags = key_.segments.front().flags;
  repeating_ = (flags & kKeyDuplicates) && (flags & kKeyRepeatingDuplicates);
  linked_ = (flags & kKeyDuplicates) && !repeating_;
  key_length_ = comparator_.key_length();
  entry_length_ = 4 + key_length_ + (linked_ ? 8 : 4);
  // The entries must be as long as the key's segments and pointers make them, and one must fit
  // a page; the chain pointers must lie in the slot.
  if (key_length_ == 0 || key_length_ > kMaxKey || key_.index_key_length != key_length_ ||
      key_.entry_length != entry_length_ || kHeader + entry_length_ > layout.page_size)
    return definition_;
  if (linked_ && std::size_t{key_.duplicate_pointer_offset} + 8 > layout.slot_length)
    return definition_;
  definition_ = kOk;
  return definition_;
}

void IndexWalk::Forget() {
  entered_.Clear();
}

bool IndexWalk::EnteredPages::Contains(uint64_t page) const {
  const auto chunk = chunks_.find(page / kChunkPages);
  if (chunk == chunks_.end()) return false;
  const uint64_t bit = page % kChunkPages;
  return ((*chunk->second)[bit / 64] >> (bit % 64)) & 1u;
}

void IndexWalk::EnteredPages::Insert(uint64_t page) {
  std::unique_ptr<Chunk>& chunk = chunks_[page / kChunkPages];
  if (!chunk) chunk = std::make_unique<Chunk>(Chunk{});
  const uint64_t bit = page % kChunkPages;
  (*chunk)[bit / 64] |= uint64_t{1} << (bit % 64);
}

void IndexWalk::EnteredPages::Clear() {
  for (auto& [number, chunk] : chunks_) chunk->fill(0);
}

bool IndexWalk::PageOf(const Frame& f, std::span<const uint8_t>& bytes) {
  return pages_.Page(f.physical, bytes);
}

bool IndexWalk::Child(std::span<const uint8_t> page, std::size_t at, uint32_t& number) const {
  return IndexChild(file_.layout().is_6x(), page, at, number);
}

int16_t IndexWalk::Enter(Cursor& c, uint32_t number) {
  const FileLayout& layout = file_.layout();
  const auto type = static_cast<uint8_t>(0x80 + key_number_);
  if (c.depth == kMaxDepth) return kDamaged;
  // All leaves lie at one depth: no page below it, and only leaves at it.
  if (c.leaf_depth != 0 && c.depth >= c.leaf_depth) return kDamaged;
  uint64_t physical = number;
  if (layout.is_6x()) {
    if (const int16_t status = file_.physical_order().MapLogical(number, type, physical);
        status != kOk)
      return status;
  } else if (number == 0) {
    return kDamaged;  // the FCR
  }
  for (std::size_t i = 0; i < c.depth; ++i)
    if (c.path[i].physical == physical) return kDamaged;  // a path that comes back to itself
  if (physical / 64 > file_.page_source().page_count() / 64) return kDamaged;
  if (entered_.Contains(physical)) return kDamaged;  // met twice in one direction
  std::span<const uint8_t> bytes;
  if (!pages_.Page(physical, bytes)) return kDamaged;
  entered_.Insert(physical);
  ++pages_entered_;
  if (entered_log_ != nullptr) entered_log_->push_back(physical);
  uint16_t count = 0;
  bool leaf = false;
  if (CheckIndexPage(layout.is_6x(), bytes, number, key_number_, entry_length_, count, leaf) !=
      IndexPageFault::kNone)
    return kDamaged;
  // Only the root of an empty index holds no entries.
  if (count == 0 && (c.depth != 0 || !leaf)) return kDamaged;
  if (c.leaf_depth != 0 && leaf != (c.depth + 1 == c.leaf_depth)) return kDamaged;
  c.path[c.depth++] = Frame{physical, number, count, 0, leaf};
  if (leaf && c.leaf_depth == 0) c.leaf_depth = c.depth;
  return kOk;
}

int16_t IndexWalk::Descend(Cursor& c, int direction) {
  for (;;) {
    Frame& top = c.path[c.depth - 1];
    if (top.leaf) {
      if (top.count == 0) return kEnd;
      top.index = direction > 0 ? 0 : static_cast<uint16_t>(top.count - 1);
      return kOk;
    }
    top.index = direction > 0 ? 0 : top.count;
    if (const int16_t status = EnterChild(c); status != kOk) return status;
  }
}

int16_t IndexWalk::EnterChild(Cursor& c) {
  const Frame& top = c.path[c.depth - 1];
  std::span<const uint8_t> bytes;
  uint32_t child = 0;
  const std::size_t at =
      top.index == top.count ? kRightmostAt : kHeader + std::size_t{top.index} * entry_length_;
  if (!PageOf(top, bytes) || !Child(bytes, at, child)) return kDamaged;
  return Enter(c, child);
}

int16_t IndexWalk::StepEntry(Cursor& c, int direction) {
  Frame& top = c.path[c.depth - 1];
  if (!top.leaf) {
    // Into the subtree between this entry and its neighbour: child i + 1 forwards, i backwards.
    if (direction > 0) ++top.index;
    if (const int16_t status = EnterChild(c); status != kOk) return status;
    const int16_t status = Descend(c, direction);
    return status == kEnd ? kDamaged : status;
  }
  if (direction > 0 && top.index + 1 < top.count) {
    ++top.index;
    return kOk;
  }
  if (direction < 0 && top.index > 0) {
    --top.index;
    return kOk;
  }
  // Up to the first page on the path that has an entry on that side of the child we came from.
  for (std::size_t depth = c.depth - 1; depth > 0; --depth) {
    Frame& parent = c.path[depth - 1];
    if (direction > 0 ? parent.index < parent.count : parent.index > 0) {
      if (direction < 0) --parent.index;
      c.depth = depth;
      return kOk;
    }
  }
  return kEnd;
}

void IndexWalk::FetchAhead(const Frame& top, std::span<const uint8_t> page, int from, int to) {
  if (!pages_.fetches_ahead()) return;
  const FileLayout& layout = file_.layout();
  const PhysicalOrder& order = file_.physical_order();
  const ByteReader r(page);
  const int step = from <= to ? 1 : -1;
  // The records' pages and slots first, then their fetches: a fetch whose page is not in the
  // address translation cache holds up the instructions behind it until the page's
  // translation is found, and only fetches close together have theirs looked up side by side.
  struct Slot {
    uint64_t physical;
    std::size_t at;
  };
  std::array<Slot, 2 * kFetchAhead> slots;
  std::size_t n = 0;
  for (int i = from; n < slots.size(); i += step) {
    uint32_t address = kNone;
    uint16_t index = 0;
    // The first pointer of the entry: the record a walk forwards meets first, and for linked
    // duplicates often the only one.
    if (i >= 0 && i < top.count &&
        r.Swapped32(kHeader + static_cast<std::size_t>(i) * entry_length_ + 4 + key_length_,
                    address) &&
        address != kNone && order.SlotAt(address % layout.page_size, index)) {
      uint64_t physical = address / layout.page_size;
      // Records of a key that follows the physical order share their pages: once is enough.
      if ((!layout.is_6x() ||
           order.MapLogical(static_cast<uint32_t>(physical), kPageTypeData, physical) == kOk) &&
          physical != fetched_) {
        slots[n++] = Slot{physical, kPageHeader + std::size_t{index} * layout.slot_length};
        fetched_ = physical;
      }
    }
    if (i == to) break;
  }
  for (std::size_t k = 0; k < n; ++k) pages_.FetchAhead(slots[k].physical, 0, 1);
  for (std::size_t k = 0; k < n; ++k)
    pages_.FetchAhead(slots[k].physical, slots[k].at, layout.slot_length);
}

ChainAhead* IndexWalk::Ahead() {
  if (!ahead_tried_) {
    ahead_tried_ = true;
    if (linked_ && pages_.fetches_ahead())
      ahead_ = std::make_unique<ChainAhead>(file_.layout(), file_.physical_order(),
                                            file_.page_source(), pages_, entry_length_,
                                            4 + key_length_, key_.duplicate_pointer_offset);
  }
  return ahead_.get();
}

int16_t IndexWalk::SlotOf(RecordAddress address, std::span<const uint8_t>& slot) {
  const FileLayout& layout = file_.layout();
  // The data page through the cache of single pages, not the chunks of a physical pass.
  PhysicalOrder& order = file_.physical_order();
  const RecordAddress number = address / layout.page_size;
  uint16_t index = 0;
  uint64_t physical = 0;
  std::span<const uint8_t> bytes;
  if (number > UINT32_MAX ||
      !order.SlotAt(static_cast<uint32_t>(address % layout.page_size), index))
    return kDamaged;
  if (!layout.is_6x()) {
    // 5.x: whether the slot is free the physical order tells, from the deleted chain and the
    // slots before it. The chain first: its reads go through the cache the page comes from.
    if (number == 0) return kDamaged;
    if (const int16_t status = order.WalkDeletedChain(); status != kOk) return status;
    const std::size_t at = kPageHeader + std::size_t{index} * layout.slot_length;
    if (!(layout.is_variable() ? pages_.Page(number, bytes)
                               : pages_.Prefix(number, at + layout.slot_length, bytes)))
      return kDamaged;
    if (const int16_t status = order.UsedSlot5x(static_cast<uint32_t>(number), bytes, index);
        status != kOk)
      return status;
    return ByteReader(bytes).Bytes(at, layout.slot_length, slot) ? kOk : kDamaged;
  }
  if (const int16_t status =
          order.MapLogical(static_cast<uint32_t>(number), kPageTypeData, physical);
      status != kOk)
    return status;
  // A fixed-length record is all in its slot; a variable-length one is read whole next, from
  // the whole page.
  const std::size_t at = kPageHeader + std::size_t{index} * layout.slot_length;
  if (!(layout.is_variable() ? pages_.Page(physical, bytes)
                             : pages_.Slot(physical, kPageHeader, at, layout.slot_length, bytes)))
    return kDamaged;
  const ByteReader r(bytes);
  PageReference own;
  uint8_t usage_high = 0;
  uint16_t usage = 0;
  if (!r.PageRef(0, own) || own.page != number || own.type != kPageTypeData ||
      !r.U8(5, usage_high) || !(usage_high & 0x80) || !r.U16(at, usage) || usage == 0 ||
      !r.Bytes(at, layout.slot_length, slot))
    return kDamaged;
  return kOk;
}

int16_t IndexWalk::Record(RecordAddress address, const uint8_t* key, uint32_t& previous,
                          uint32_t& next) {
  const FileLayout& layout = file_.layout();
  std::span<const uint8_t> slot, record;
  record_ = {};
  if (const int16_t status = SlotOf(address, slot); status != kOk) return status;
  const ByteReader r(slot);
  if (!r.Bytes(layout.slot_prefix, layout.record_length, record) ||
      !comparator_.Extract(record, scratch_.data()) ||
      comparator_.Compare(scratch_.data(), key) != 0)
    return kDamaged;
  previous = next = kNone;
  if (linked_ && (!r.Swapped32(key_.duplicate_pointer_offset, previous) ||
                  !r.Swapped32(key_.duplicate_pointer_offset + 4u, next)))
    return kDamaged;
  record_ = record;
  return kOk;
}

int16_t IndexWalk::Arrive(Cursor& c, int direction, bool first_of_run) {
  const Frame& top = c.path[c.depth - 1];
  std::span<const uint8_t> bytes, entry;
  if (!PageOf(top, bytes) ||
      !ByteReader(bytes).Bytes(kHeader + std::size_t{top.index} * entry_length_, entry_length_,
                               entry))
    return kDamaged;
  const uint8_t* key = entry.data() + 4;
  if (!first_of_run) {
    // Strictly on in the walk's direction; equal keys only where each record has its entry.
    const int order = comparator_.Compare(key, c.key.data()) * direction;
    if (order < 0 || (order == 0 && !repeating_)) return kDamaged;
  }
  std::memcpy(c.key.data(), key, key_length_);
  if (top.leaf) {
    // In batches: the fetches of one batch wait on their address translations side by side,
    // where one fetch per entry would wait on each alone. Records are fetched 8 to 15 places
    // ahead of the walk (all of the first 15 on entering the leaf).
    const int at = top.index;
    const int place = direction > 0 ? at : top.count - 1 - at;
    if (place % kFetchAhead == 0) {
      const int from = place == 0 ? 1 : place + kFetchAhead;
      const int to = place + 2 * kFetchAhead - 1;
      FetchAhead(top, bytes, at + (from - place) * direction, at + (to - place) * direction);
    }
  }
  const ByteReader r(entry);
  uint32_t first = kNone, last = kNone;
  r.Swapped32(4 + key_length_, first);
  last = first;
  if (linked_) r.Swapped32(4 + key_length_ + 4, last);
  if (first == kNone || last == kNone) return kDamaged;
  c.first = first, c.last = last;
  c.current = direction > 0 ? first : last;
  // Before the record is read: the page's bytes are valid until then.
  if (linked_)
    if (ChainAhead* ahead = Ahead())
      ahead->Arrive(top.physical, bytes, top.count, top.index, top.leaf, direction,
                    static_cast<uint32_t>(c.current));
  uint32_t previous = kNone, next = kNone;
  if (const int16_t status = Record(c.current, c.key.data(), previous, next); status != kOk)
    return status;
  // The chain's end where the walk comes in; the other end is checked where it leaves.
  if (linked_ && (direction > 0 ? previous : next) != kNone) return kDamaged;
  c.previous = previous, c.next = next;
  return kOk;
}

int16_t IndexWalk::StepChain(Cursor& c, int direction) {
  if (!linked_) return kEnd;
  const uint32_t to = direction > 0 ? c.next : c.previous;
  // The chain ends at the entry's first and last record, and only there.
  if (c.current == (direction > 0 ? c.last : c.first)) return to == kNone ? kEnd : kDamaged;
  if (to == kNone) return kDamaged;
  uint32_t previous = kNone, next = kNone;
  if (const int16_t status = Record(to, c.key.data(), previous, next); status != kOk) return status;
  // Links agree both ways, so a chain that comes back to a member is found where it does.
  if ((direction > 0 ? previous : next) != c.current) return kDamaged;
  c.current = to;
  c.previous = previous, c.next = next;
  if (ChainAhead* ahead = Ahead()) ahead->Step(direction, to);
  return kOk;
}

int16_t IndexWalk::Start(int direction, RecordAddress& address) {
  Copy(before_, cursor_);
  if (const int16_t status = CheckDefinition(); status != kOk) return status;
  uint32_t number = 0;
  if (const int16_t status = Root(number); status != kOk) return status;
  Forget();
  Cursor c;
  c.direction = direction;
  if (const int16_t status = Enter(c, number); status != kOk) return status;
  const int16_t status = Descend(c, direction);
  if (status == kEnd) {
    // An empty index: nothing either way.
    cursor_ = Cursor{};
    cursor_.where = Where::kAfter;
    return kEnd;
  }
  if (status != kOk) return status;
  if (const int16_t arrived = Arrive(c, direction, true); arrived != kOk) return arrived;
  c.met = 1;
  if (c.met > file_.layout().record_count) return kDamaged;  // an index of a file without records
  c.where = Where::kAt;
  cursor_ = c;
  address = c.current;
  return kOk;
}

int16_t IndexWalk::Root(uint32_t& number) const {
  const ByteReader r(key_.root);
  if (file_.layout().is_6x()) {
    PageReference ref;
    r.PageRef(0, ref);
    if (ref.page == kNoPage6x) return kNoIndex;
    if (ref.type != 0x80 + key_number_) return kDamaged;
    number = ref.page;
  } else {
    r.Swapped32(0, number);
    if (number == kNone) return kNoIndex;
  }
  return kOk;
}

void IndexWalk::Copy(Cursor& to, const Cursor& from) const {
  // The frames and key bytes in use only: a get copies the position once.
  std::copy_n(from.path.begin(), from.depth, to.path.begin());
  std::copy_n(from.key.begin(), key_length_, to.key.begin());
  to.depth = from.depth, to.leaf_depth = from.leaf_depth, to.where = from.where;
  to.direction = from.direction, to.met = from.met;
  to.first = from.first, to.last = from.last, to.current = from.current;
  to.previous = from.previous, to.next = from.next;
}

int16_t IndexWalk::Move(int direction, RecordAddress& address) {
  if (cursor_.where == Where::kNowhere) return kNoPosition;
  if (cursor_.depth == 0) return kEnd;  // an empty index
  Copy(before_, cursor_);
  const int16_t status = Step(cursor_, direction, address);
  if (status == kOk) return kOk;
  // The position stays where it was; off an end it remembers the end it met.
  const Where where = cursor_.where;
  const int taken = cursor_.direction;
  const uint64_t met = cursor_.met;
  Copy(cursor_, before_);
  if (status == kEnd && where != Where::kAt) {
    cursor_.where = where, cursor_.direction = taken, cursor_.met = met;
  }
  return status;
}

int16_t IndexWalk::Step(Cursor& c, int direction, RecordAddress& address) {
  if (c.direction != direction) {
    Forget();
    c.direction = direction;
    c.met = 0;
  }
  // Off an end the position stayed on the record at that end: the other way comes back to it.
  if (c.where == Where::kAfter || c.where == Where::kBefore) {
    if ((c.where == Where::kAfter) == (direction > 0)) return kEnd;
    uint32_t previous = kNone, next = kNone;
    if (const int16_t status = Record(c.current, c.key.data(), previous, next); status != kOk)
      return status;
    c.where = Where::kAt;
    c.met = 1;
    address = c.current;
    return kOk;
  }
  int16_t status = StepChain(c, direction);
  if (status == kEnd) {
    // The last entry of a piece: its chain was walked to its end, and the piece ends here.
    if (end_at_ != nullptr && AtPlace(c, *end_at_)) {
      ended_at_place_ = true;
      c.where = direction > 0 ? Where::kAfter : Where::kBefore;
      return kEnd;
    }
    status = StepEntry(c, direction);
    if (status == kEnd) {
      c.where = direction > 0 ? Where::kAfter : Where::kBefore;
      return kEnd;
    }
    if (status == kOk) status = Arrive(c, direction, false);
  }
  if (status != kOk) return status;
  // No order holds more records than the file counts.
  if (++c.met > file_.layout().record_count) return kDamaged;
  address = c.current;
  return kOk;
}

}  // namespace btrfile
