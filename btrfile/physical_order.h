// The physical order of a data file: which pages hold records (5.x every page in file order,
// 6.x the data pages of the page allocation table in logical order), which slots are in use,
// and the whole record of a slot with its variable part gathered from the fragments.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "btrfile/byte_reader.h"
#include "btrfile/file_layout.h"
#include "btrfile/key_spec.h"
#include "btrfile/page_source.h"

namespace btrfile {

// A data page as a pass sees it. `bytes` is valid until the next page read.
struct DataPage {
  uint32_t number = 0;  // 5.x physical, 6.x logical page number
  std::span<const uint8_t> bytes;
  uint16_t slot_limit = 0;  // slots at or past it are free
};

// Told of every candidate page a reader loads, in the order it loads them (a page loaded again
// is told again), with the status of the load: a second reader of the same file can take its
// records from the first reader's read instead of reading the page itself.
class CandidateWatcher {
 public:
  virtual ~CandidateWatcher() = default;
  // `page` is valid during the call only; its bytes are set only when `status` is 0.
  virtual void Loaded(uint64_t index, int16_t status, const DataPage& page) = 0;
};

class PhysicalOrder {
 public:
  // A candidate page that holds no records (5.x index and variable pages, 6.x none).
  static constexpr int16_t kNotDataPage = -1;
  // Bytes before the first slot of a data page.
  static constexpr std::size_t kPageHeader = 6;

  PhysicalOrder(const FileLayout& layout, PageSource& pages);

  // 6.x: reads the page allocation table. Damage in the table does not fail here: the first
  // read that needs a page it cannot map reports it.
  void ReadAllocationTable();

  // Pages a physical pass examines, in order.
  uint64_t candidate_count() const {
    if (!layout_.is_6x()) return layout_.pages_in_use > 1 ? layout_.pages_in_use - 1 : 0;
    return data_count_ + (table_damaged_from_ != UINT32_MAX ? 1 : 0);
  }
  // 0 with `page` set, kNotDataPage, or 2 (damage).
  int16_t LoadCandidate(uint64_t index, DataPage& page);
  // The data page numbered `number`: 0 or 2.
  int16_t LoadDataPage(uint32_t number, DataPage& page);
  // 5.x: physical page `number` from bytes the caller read, as LoadCandidate takes it: 0 with
  // `page` set (its bytes are `bytes`), kNotDataPage, or 2.
  int16_t DataPage5x(uint32_t number, std::span<const uint8_t> bytes, DataPage& page);
  // Inline: a pass asks it for every slot.
  [[gnu::always_inline]] bool SlotUsed(const DataPage& page, uint16_t slot) const {
    if (slot >= page.slot_limit) return false;
    if (layout_.is_6x()) {
      uint16_t usage = 0;
      return ByteReader(page.bytes)
                 .U16(kPageHeader + static_cast<std::size_t>(slot) * layout_.slot_length, usage) &&
             usage != 0;
    }
    return !deleted_.contains(Address(page.number, slot));
  }

  // The whole record (fixed part, then variable part) of `slot` in data page `number`.
  int16_t ReadRecord(uint32_t number, uint16_t slot, std::vector<uint8_t>& out);
  // The same from `page` as a load gave it (its bytes still valid): 0, or 2 when the slot is
  // free or the record cannot be read.
  int16_t ReadRecordIn(const DataPage& page, uint16_t slot, std::vector<uint8_t>& out);

  // The number of candidate page `index` (as LoadCandidate takes it): 5.x the physical page,
  // 6.x the logical page; for the unmapped rest of a damaged table, the first logical page
  // the table could not map.
  uint32_t CandidateNumber(uint64_t index) {
    if (!layout_.is_6x()) return static_cast<uint32_t>(index + 1);
    return index < data_count_ ? DataPageNumber(index) : table_damaged_from_;
  }
  // 6.x: whether candidate page `index` is the unmapped rest of a damaged table.
  bool TableRest(uint64_t index) const { return layout_.is_6x() && index >= data_count_; }
  // For a reader that salvages what it can: data page `number` without the test of its own
  // header, which may be damaged while its slots still hold records. 6.x: the page the table
  // maps as a data page; 5.x: any page but the FCR. 0 with `page` set, or 2. Its slots are only
  // as sound as their contents: a caller checks what it reads from them.
  int16_t LoadDataPageLeniently(uint32_t number, DataPage& page);

  RecordAddress Address(uint32_t number, uint16_t slot) const {
    return static_cast<RecordAddress>(number) * layout_.page_size + kPageHeader +
           static_cast<RecordAddress>(slot) * layout_.slot_length;
  }
  bool Split(RecordAddress address, uint32_t& number, uint16_t& slot) const;
  // The slot that starts `offset` bytes into its page: false when no slot starts there.
  bool SlotAt(uint32_t offset, uint16_t& slot) const {
    if (offset < kPageHeader) return false;
    const uint32_t index = (offset - static_cast<uint32_t>(kPageHeader)) / layout_.slot_length;
    if (offset - kPageHeader != index * layout_.slot_length || index >= layout_.slots_per_page)
      return false;
    slot = static_cast<uint16_t>(index);
    return true;
  }

  // 6.x: the logical pages typed 'A', in logical order, with their physical pages.
  struct AcsPage {
    uint32_t logical = 0;
    uint64_t physical = 0;
  };
  // 5.x: walks the deleted chain if it has not been walked yet (0 or 2). A reader that takes
  // a page from a cache the chain's reads go through calls it first, so that they cannot push
  // the page out under it.
  int16_t WalkDeletedChain() { return DeletedChain(); }
  // 5.x: whether slot `slot` of physical page `number` holds a record, from the first bytes of
  // the page (`prefix`, at least up to the end of the slot) alone: 0 when it does; 2 when the
  // page is not a data page of that number, the slot is deleted, or a slot up to it was never
  // used (pages fill front to back). Needs the deleted chain walked.
  int16_t UsedSlot5x(uint32_t number, std::span<const uint8_t> prefix, uint16_t slot);

  std::vector<AcsPage> AcsPages() const;

  // The fragment `pointer` names: its data appended to `out`, and whether it begins with the
  // pointer to the next one (`chained`, `next`). 0, or 2 when it cannot be read.
  int16_t Fragment(const VariablePointer& pointer, std::vector<uint8_t>& out, bool& chained,
                   VariablePointer& next);

  // 6.x: the physical page of logical page `logical`, whose table entry must carry `type`:
  // 0, or 2 when the table maps it elsewhere, to another type or outside the file.
  int16_t MapLogical(uint32_t logical, uint8_t type, uint64_t& physical) const;
  // Asks the processor to bring the table entry of logical page `logical` into its cache, for
  // a MapLogical of it soon after.
  void FetchEntry(uint32_t logical) const {
#if defined(__GNUC__) || defined(__clang__)
    if (logical != 0 && logical <= table_.size()) __builtin_prefetch(&table_[logical - 1]);
#else
    static_cast<void>(logical);
#endif
  }

 private:
  using Table = std::vector<uint32_t>;

  int16_t DeletedChain();
  uint16_t SlotLimit5x(const DataPage& page);
  // 6.x: the logical number of the data page `index` places in logical order (index below
  // data_count_).
  uint32_t DataPageNumber(uint64_t index);
  // The table another reader of a file of this shape holds (null: none); and this one's,
  // offered to later readers.
  std::shared_ptr<const Table> FindSharedTable() const;
  void ShareTable() const;
  bool IsDataEntry(uint32_t logical) const {
    return table_[logical - 1] >> 24 == kPageTypeData;
  }

  const FileLayout& layout_;
  PageSource& pages_;

  // 6.x page allocation table: entry of logical page n at [n - 1], its type in the top byte
  // and its 24-bit physical page below (four bytes a page rather than a PageReference's eight:
  // a file of 512-byte pages near the 4 GiB its addresses reach has eight million). Logical
  // pages from table_damaged_from_ on could not be mapped (UINT32_MAX: no damage). Held with
  // the other readers of the file that read the same table (ReadAllocationTable).
  std::span<const uint32_t> table_;  // *held_
  std::shared_ptr<const Table> held_;
  uint32_t table_damaged_from_ = UINT32_MAX;
  // 6.x data pages in logical order, found in the table rather than listed (a list would cost
  // as much again as the table): the logical number of every kDataMarkStride-th of them, and a
  // cursor at the one looked up last, from which a pass in either direction steps to the next
  // data entry of the table. A jump elsewhere starts at the mark below it.
  static constexpr uint64_t kDataMarkStride = 256;
  uint64_t data_count_ = 0;
  std::vector<uint32_t> data_marks_;
  uint64_t cursor_index_ = UINT64_MAX;
  uint32_t cursor_logical_ = 0;

  // Fragments met past the first steps of a record's chain, with the record whose chain holds
  // them: at most one entry per fragment of the file.
  std::unordered_map<uint32_t, RecordAddress> fragment_holders_;

  // 5.x deleted slots, walked from the FCR on first need.
  int16_t deleted_status_ = 1;  // 1: not walked yet
  std::unordered_set<uint64_t> deleted_;
  // 5.x: slot limit of the page last examined, so that stepping slot by slot scans once.
  uint32_t limit_page_ = UINT32_MAX;
  uint16_t limit_ = 0;
  // 5.x: the page UsedSlot5x examined last, and how many of its first slots it found in use
  // or deleted.
  uint32_t used_page_ = UINT32_MAX;
  uint16_t used_slots_ = 0;
  // 6.x: the data page whose mapping and header were checked last, so that stepping through
  // its slots checks them once.
  uint32_t checked_number_ = 0;
  uint64_t checked_physical_ = 0;
};

}  // namespace btrfile
