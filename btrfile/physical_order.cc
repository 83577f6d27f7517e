// Data pages, slots and variable-length records in physical order.
#include "btrfile/physical_order.h"

#include <algorithm>
#include <mutex>

#include "btrieve/engine_api.h"

namespace btrfile {
namespace {

constexpr int16_t kOk = btr::kStatusSuccess;
constexpr int16_t kDamaged = btr::kStatusIoError;
constexpr uint8_t kLastFragment = 254;
// Fragments of one record walked before its chain is checked, fragment by fragment, for a cycle
// and for fragments that the chain of another record holds.
constexpr uint64_t kFragmentsBeforeChainCheck = 64;

// The tables of the files open now, by the shape of the file they were read from.
struct SharedTable {
  uint64_t file_size;
  uint16_t page_size;
  uint32_t pages_in_use;
  std::weak_ptr<const std::vector<uint32_t>> table;
};
std::mutex shared_tables_mutex;
std::vector<SharedTable> shared_tables;

bool HeaderMatches6x(const ByteReader& r, uint32_t logical, uint8_t type) {
  PageReference own;
  return r.PageRef(0, own) && own.type == type && own.page == logical;
}

}  // namespace

PhysicalOrder::PhysicalOrder(const FileLayout& layout, PageSource& pages)
    : layout_(layout), pages_(pages) {}

void PhysicalOrder::ReadAllocationTable() {
  held_.reset();
  table_ = {};
  data_marks_.clear();
  data_count_ = 0;
  cursor_index_ = UINT64_MAX;
  table_damaged_from_ = UINT32_MAX;
  if (!layout_.is_6x()) return;
  const uint32_t per_page = layout_.page_size / 4;
  const uint32_t per_pair = per_page - 2;
  const uint32_t wanted = layout_.pages_in_use;
  // Another reader of a file of this shape (the structure check opens the file beside its
  // passes) may hold its table already. The entries read are compared with that table's as
  // long as they agree, and where all of them do (and the reading stops at the same place) the
  // table is shared rather than held twice; otherwise this reader keeps a table of its own.
  // Either way it holds what the file holds now.
  std::shared_ptr<const Table> other = FindSharedTable();
  std::vector<uint32_t> own;
  uint64_t agreed = 0;  // entries equal to other's, while own is not used
  bool diverged = other == nullptr;
  // Each pair of PAT pages in the file maps at most per_pair logical pages, so the table holds
  // fewer entries than the file has pages, whatever a damaged header counts. Reserved whole, it
  // is not copied while it grows (twice its size for a moment, near the end).
  const auto diverge = [&] {
    own.reserve(
        static_cast<std::size_t>(std::min<uint64_t>(wanted, pages_.page_count() + per_pair)));
    if (other) own.assign(other->begin(), other->begin() + static_cast<std::ptrdiff_t>(agreed));
    diverged = true;
  };
  if (diverged) diverge();
  const auto size = [&] { return diverged ? own.size() : agreed; };
  for (uint64_t pair = 0; size() < wanted; ++pair) {
    const uint64_t first = 2 + pair * per_page;
    // Of the two pages of the pair, the one with the PAT signature and the larger usage count.
    int best = -1;
    uint32_t best_usage = 0;
    for (int i = 0; i < 2; ++i) {
      std::span<const uint8_t> bytes;
      if (!pages_.Page(first + i, bytes)) continue;
      const ByteReader r(bytes);
      uint8_t p0 = 0, p1 = 0;
      uint32_t usage = 0;
      if (!r.U8(0, p0) || !r.U8(1, p1) || p0 != 'P' || p1 != 'P' || !r.U32(4, usage)) continue;
      if (best < 0 || usage > best_usage) best = i, best_usage = usage;
    }
    std::span<const uint8_t> bytes;
    if (best < 0 || !pages_.Page(first + best, bytes)) {
      table_damaged_from_ = static_cast<uint32_t>(size() + 1);
      break;
    }
    const ByteReader r(bytes);
    const uint32_t here = std::min<uint32_t>(per_pair, wanted - static_cast<uint32_t>(size()));
    for (uint32_t n = 1; n <= here; ++n) {
      PageReference entry;
      r.PageRef(4 + 4 * n, entry);  // inside the page: n <= page size / 4 - 2
      const uint32_t packed = uint32_t{entry.type} << 24 | (entry.page & 0xFFFFFF);
      if (!diverged) {
        if (agreed < other->size() && (*other)[agreed] == packed) {
          ++agreed;
          continue;
        }
        diverge();
      }
      own.push_back(packed);
    }
  }
  // Where both read as many entries, they stopped at the same place: the end of their count, or
  // the same unreadable pair.
  if (!diverged && agreed != other->size()) diverge();
  if (diverged) {
    held_ = std::make_shared<const Table>(std::move(own));
    ShareTable();
  } else {
    held_ = std::move(other);
  }
  table_ = *held_;
  for (uint32_t logical = 1; logical <= table_.size(); ++logical) {
    if (!IsDataEntry(logical)) continue;
    if (data_count_ % kDataMarkStride == 0) data_marks_.push_back(logical);
    ++data_count_;
  }
}

std::shared_ptr<const PhysicalOrder::Table> PhysicalOrder::FindSharedTable() const {
  const std::lock_guard<std::mutex> lock(shared_tables_mutex);
  for (const SharedTable& t : shared_tables) {
    if (t.file_size != pages_.file_size() || t.page_size != layout_.page_size ||
        t.pages_in_use != layout_.pages_in_use)
      continue;
    if (std::shared_ptr<const Table> table = t.table.lock()) return table;
  }
  return nullptr;
}

void PhysicalOrder::ShareTable() const {
  const std::lock_guard<std::mutex> lock(shared_tables_mutex);
  std::erase_if(shared_tables, [](const SharedTable& t) { return t.table.expired(); });
  shared_tables.push_back({pages_.file_size(), layout_.page_size, layout_.pages_in_use, held_});
}

uint32_t PhysicalOrder::DataPageNumber(uint64_t index) {
  // From the cursor when it lies at most a stride before the page (or before it), else from the
  // mark below; each step goes to the next data entry, which exists while index < data_count_.
  const uint64_t mark = index / kDataMarkStride;
  if (cursor_index_ == UINT64_MAX ||
      !(cursor_index_ <= index ? index - cursor_index_ <= index % kDataMarkStride
                               : cursor_index_ - index <= kDataMarkStride)) {
    cursor_index_ = mark * kDataMarkStride;
    cursor_logical_ = data_marks_[mark];
  }
  while (cursor_index_ < index) {
    do ++cursor_logical_;
    while (!IsDataEntry(cursor_logical_));
    ++cursor_index_;
  }
  while (cursor_index_ > index) {
    do --cursor_logical_;
    while (!IsDataEntry(cursor_logical_));
    --cursor_index_;
  }
  return cursor_logical_;
}

int16_t PhysicalOrder::LoadCandidate(uint64_t index, DataPage& page) {
  if (layout_.is_6x()) {
    if (index >= data_count_) return kDamaged;  // the unmapped rest of the table
    return LoadDataPage(DataPageNumber(index), page);
  }
  // 5.x: every page after the FCR, in file order; only data pages hold records.
  const uint32_t number = static_cast<uint32_t>(index + 1);
  if (const int16_t status = DeletedChain(); status != kOk) return status;
  std::span<const uint8_t> bytes;
  if (!pages_.Page(number, bytes)) return kDamaged;
  return DataPage5x(number, bytes, page);
}

int16_t PhysicalOrder::DataPage5x(uint32_t number, std::span<const uint8_t> bytes, DataPage& page) {
  // Walked once; its page reads leave `bytes`, which the caller holds, alone only when they
  // come from elsewhere, so LoadCandidate walks it before it takes its page.
  if (const int16_t status = DeletedChain(); status != kOk) return status;
  const ByteReader r(bytes);
  uint32_t own = 0;
  uint8_t usage_high = 0;
  // Only a data page is known to carry its own number; what other pages (index pages, pages
  // freed by deletions) hold there is not, and a sound file must not read as damaged for it.
  // A data page that lost its mark shows as records missing from the count.
  if (!r.U8(5, usage_high)) return kDamaged;
  if (!(usage_high & 0x80)) return kNotDataPage;
  if (!r.Swapped32(0, own) || own != number) return kDamaged;
  page.number = number;
  page.bytes = bytes;
  page.slot_limit = SlotLimit5x(page);
  return kOk;
}

int16_t PhysicalOrder::LoadDataPage(uint32_t number, DataPage& page) {
  std::span<const uint8_t> bytes;
  if (layout_.is_6x()) {
    if (number != 0 && number == checked_number_ && pages_.Page(checked_physical_, bytes)) {
      page.number = number;
      page.bytes = bytes;
      page.slot_limit = layout_.slots_per_page;
      return kOk;
    }
    uint64_t physical = 0;
    if (const int16_t status = MapLogical(number, kPageTypeData, physical); status != kOk)
      return status;
    if (!pages_.Page(physical, bytes)) return kDamaged;
    const ByteReader r(bytes);
    uint8_t usage_high = 0;
    if (!HeaderMatches6x(r, number, kPageTypeData) || !r.U8(5, usage_high) || !(usage_high & 0x80))
      return kDamaged;
    checked_number_ = number;
    checked_physical_ = physical;
    page.number = number;
    page.bytes = bytes;
    page.slot_limit = layout_.slots_per_page;
    return kOk;
  }
  if (number == 0) return kDamaged;
  DataPage candidate;
  const int16_t status = LoadCandidate(number - 1, candidate);
  if (status == kNotDataPage) return kDamaged;
  if (status == kOk) page = candidate;
  return status;
}

uint16_t PhysicalOrder::SlotLimit5x(const DataPage& page) {
  if (limit_page_ == page.number) return limit_;
  uint16_t limit = layout_.slots_per_page;
  const ByteReader r(page.bytes);
  for (uint16_t s = 0; s < layout_.slots_per_page; ++s) {
    const std::size_t at = kPageHeader + static_cast<std::size_t>(s) * layout_.slot_length;
    if (deleted_.count(Address(page.number, s))) continue;
    std::span<const uint8_t> tail;
    uint32_t pointer = 0;
    if (!r.Bytes(at + 4, layout_.slot_length - 4, tail) || !r.Swapped32(at, pointer)) break;
    // Pages fill front to back: a slot that was never used ends the page.
    if (pointer < layout_.file_size &&
        std::all_of(tail.begin(), tail.end(), [](uint8_t b) { return b == 0; })) {
      limit = s;
      break;
    }
  }
  limit_page_ = page.number;
  limit_ = limit;
  return limit;
}

int16_t PhysicalOrder::UsedSlot5x(uint32_t number, std::span<const uint8_t> prefix, uint16_t slot) {
  if (const int16_t status = DeletedChain(); status != kOk) return status;
  const ByteReader r(prefix);
  uint32_t own = 0;
  uint8_t usage_high = 0;
  if (slot >= layout_.slots_per_page || !r.U8(5, usage_high) || !(usage_high & 0x80) ||
      !r.Swapped32(0, own) || own != number)
    return kDamaged;
  if (deleted_.count(Address(number, slot))) return kDamaged;
  // SlotLimit5x's test, up to this slot only: the rest of the page need not be read. Reads in
  // key order often take the slots of one page one after another: the slots found in use
  // before are not looked at again.
  uint16_t s = 0;
  if (used_page_ == number) {
    if (slot < used_slots_) return kOk;
    s = used_slots_;
  }
  used_page_ = number;
  used_slots_ = s;
  for (; s <= slot; ++s) {
    if (deleted_.count(Address(number, s))) {
      used_slots_ = static_cast<uint16_t>(s + 1);
      continue;
    }
    const std::size_t at = kPageHeader + static_cast<std::size_t>(s) * layout_.slot_length;
    std::span<const uint8_t> tail;
    uint32_t pointer = 0;
    if (!r.Bytes(at + 4, layout_.slot_length - 4, tail) || !r.Swapped32(at, pointer))
      return kDamaged;
    if (pointer < layout_.file_size &&
        std::all_of(tail.begin(), tail.end(), [](uint8_t b) { return b == 0; }))
      return kDamaged;
    used_slots_ = static_cast<uint16_t>(s + 1);
  }
  return kOk;
}

int16_t PhysicalOrder::DeletedChain() {
  if (deleted_status_ != 1) return deleted_status_;
  deleted_status_ = kOk;
  uint32_t pointer = layout_.first_deleted;
  const uint64_t max_steps = layout_.file_size / layout_.slot_length + 1;
  for (uint64_t steps = 0; pointer != 0xFFFFFFFF; ++steps) {
    uint32_t number = 0;
    uint16_t slot = 0;
    std::span<const uint8_t> bytes;
    if (steps > max_steps || !Split(pointer, number, slot) || number == 0 ||
        !deleted_.insert(pointer).second || !pages_.Page(number, bytes)) {
      deleted_status_ = kDamaged;
      break;
    }
    const ByteReader r(bytes);
    if (!r.Swapped32(kPageHeader + static_cast<std::size_t>(slot) * layout_.slot_length, pointer)) {
      deleted_status_ = kDamaged;
      break;
    }
  }
  if (deleted_status_ != kOk) deleted_.clear();
  return deleted_status_;
}

int16_t PhysicalOrder::MapLogical(uint32_t logical, uint8_t type, uint64_t& physical) const {
  if (logical == 0 || logical > table_.size()) return kDamaged;
  const uint32_t packed = table_[logical - 1];
  const PageReference entry{packed & 0xFFFFFF, static_cast<uint8_t>(packed >> 24)};
  if (entry.type != type || entry.none() || entry.page >= pages_.page_count()) return kDamaged;
  physical = entry.page;
  return kOk;
}

int16_t PhysicalOrder::Fragment(const VariablePointer& pointer, std::vector<uint8_t>& out,
                                bool& chained, VariablePointer& next) {
  std::span<const uint8_t> bytes;
  if (layout_.is_6x()) {
    uint64_t physical = 0;
    if (const int16_t status = MapLogical(pointer.page, kPageTypeVariable, physical); status != kOk)
      return status;
    if (!pages_.Page(physical, bytes) ||
        !HeaderMatches6x(ByteReader(bytes), pointer.page, kPageTypeVariable))
      return kDamaged;
  } else {
    if (pointer.page == 0 || !pages_.Page(pointer.page, bytes)) return kDamaged;
    const ByteReader r(bytes);
    uint32_t own = 0;
    uint8_t usage_high = 0;
    if (!r.Swapped32(0, own) || own != pointer.page || !r.U8(5, usage_high) || (usage_high & 0x80))
      return kDamaged;
  }
  const ByteReader r(bytes);
  // The directory grows down from the page end, one 16-bit entry per fragment.
  const std::size_t top = (layout_.page_size - 1) / 2;
  if (pointer.fragment > top) return kDamaged;
  const std::size_t at = 2 * (top - pointer.fragment);
  uint16_t entry = 0;
  if (at < kPageHeader || !r.U16(at, entry) || entry == 0xFFFF) return kDamaged;
  // The fragment ends where the next one in the directory starts.
  std::size_t below = at;
  uint16_t end_entry = 0xFFFF;
  while (end_entry == 0xFFFF) {
    if (below < kPageHeader + 2) return kDamaged;
    below -= 2;
    r.U16(below, end_entry);
  }
  const std::size_t start = entry & 0x7FFF, end = end_entry & 0x7FFFu;
  if (start < kPageHeader || end < start || end > below) return kDamaged;
  chained = layout_.is_6x() || (entry & 0x8000) != 0;
  std::size_t data = start;
  if (chained) {
    if (end - start < 4) return kDamaged;
    r.VarPointer(start, next);
    data += 4;
  }
  out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(data),
             bytes.begin() + static_cast<std::ptrdiff_t>(end));
  return kOk;
}

int16_t PhysicalOrder::ReadRecord(uint32_t number, uint16_t slot, std::vector<uint8_t>& out) {
  DataPage page;
  if (const int16_t status = LoadDataPage(number, page); status != kOk) return status;
  return ReadRecordIn(page, slot, out);
}

int16_t PhysicalOrder::ReadRecordIn(const DataPage& page, uint16_t slot,
                                    std::vector<uint8_t>& out) {
  if (!SlotUsed(page, slot)) return kDamaged;
  const ByteReader r(page.bytes);
  const std::size_t at = kPageHeader + static_cast<std::size_t>(slot) * layout_.slot_length;
  std::span<const uint8_t> fixed;
  if (!r.Bytes(at + layout_.slot_prefix, layout_.record_length, fixed)) return kDamaged;
  out.assign(fixed.begin(), fixed.end());
  if (!layout_.is_variable()) return kOk;
  VariablePointer pointer;
  if (!r.VarPointer(at + layout_.variable_pointer_offset, pointer)) return kDamaged;
  // `page` is not used past this point: reading fragments replaces the cached pages.
  const RecordAddress owner = Address(page.number, slot);
  std::unordered_set<uint32_t> seen;
  for (uint64_t steps = 0; !pointer.none() && pointer.fragment <= kLastFragment; ++steps) {
    if (steps >= kFragmentsBeforeChainCheck) {
      const uint32_t fragment = pointer.page << 8 | pointer.fragment;
      if (!seen.insert(fragment).second) return kDamaged;  // a chain that comes back to itself
      // A fragment belongs to one record. Records that share a long chain would each walk all
      // of it, a cost of records times fragments.
      const auto [holder, first] = fragment_holders_.try_emplace(fragment, owner);
      if (!first && holder->second != owner) return kDamaged;
    }
    bool chained = false;
    VariablePointer next;
    if (const int16_t status = Fragment(pointer, out, chained, next); status != kOk) return status;
    if (out.size() > layout_.file_size) return kDamaged;
    if (!chained) break;
    pointer = next;
  }
  return kOk;
}

int16_t PhysicalOrder::LoadDataPageLeniently(uint32_t number, DataPage& page) {
  std::span<const uint8_t> bytes;
  if (layout_.is_6x()) {
    uint64_t physical = 0;
    if (const int16_t status = MapLogical(number, kPageTypeData, physical); status != kOk)
      return status;
    if (!pages_.Page(physical, bytes)) return kDamaged;
    page.number = number;
    page.bytes = bytes;
    page.slot_limit = layout_.slots_per_page;
    return kOk;
  }
  // The deleted chain first: its reads may replace the page in the cache.
  if (const int16_t status = DeletedChain(); status != kOk) return status;
  if (number == 0 || !pages_.Page(number, bytes)) return kDamaged;
  page.number = number;
  page.bytes = bytes;
  page.slot_limit = SlotLimit5x(page);
  return kOk;
}

bool PhysicalOrder::Split(RecordAddress address, uint32_t& number, uint16_t& slot) const {
  const RecordAddress page = address / layout_.page_size;
  if (page > UINT32_MAX || !SlotAt(static_cast<uint32_t>(address % layout_.page_size), slot))
    return false;
  number = static_cast<uint32_t>(page);
  return true;
}

std::vector<PhysicalOrder::AcsPage> PhysicalOrder::AcsPages() const {
  std::vector<AcsPage> out;
  for (uint32_t logical = 1; logical <= table_.size(); ++logical) {
    uint64_t physical = 0;
    if (MapLogical(logical, kPageTypeAcs, physical) == kOk) out.push_back({logical, physical});
  }
  return out;
}

}  // namespace btrfile
