// Salvage's two sweeps: the physical order past its damage, then each key's index.
#include "salvage/gather.h"

#include <algorithm>
#include <array>
#include <vector>

#include "btrfile/byte_reader.h"
#include "btrfile/key_compare.h"
#include "btrfile/open_file.h"
#include "btrfile/page_source.h"
#include "btrfile/physical_order.h"
#include "salvage/index_entries.h"
#include "salvage/slot_set.h"

namespace salvage {
namespace {

constexpr int16_t kOk = 0;
constexpr int16_t kDamaged = 2;
constexpr uint32_t kNone = 0xFFFFFFFF;

// How many page numbers a record address can name: the pages of the file (5.x), or the logical
// pages its allocation table can map (6.x), whatever the header's page count says.
uint64_t PageNumbers(btrfile::OpenFile& file) {
  const btrfile::FileLayout& layout = file.layout();
  const uint64_t pages = file.page_source().page_count();
  if (!layout.is_6x()) return pages + 1;
  // Each pair of table pages maps page size / 4 - 2 logical pages.
  return std::min<uint64_t>(layout.pages_in_use, pages + layout.page_size / 4) + 1;
}

class Gatherer {
 public:
  Gatherer(btrfile::OpenFile& file, Findings& findings)
      : file_(file),
        layout_(file.layout()),
        order_(file.physical_order()),
        findings_(findings),
        pages_(PageNumbers(file)),
        written_(layout_, pages_),
        lost_(layout_, pages_),
        chained_(layout_, pages_) {
    totals_.expected = layout_.record_count;
  }

  Totals Run() {
    PhysicalSweep();
    // Where the physical order read every page and every record the header counts, no index
    // can lead to a record it did not write: the index sweep then reads index pages only.
    const bool clean = totals_.pages_lost == 0 && totals_.records_lost == 0 &&
                       totals_.physical == totals_.expected;
    const btrfile::PageSource::RandomReads random(file_.page_source());
    for (std::size_t key = 0; key < layout_.keys.size() && !totals_.stopped; ++key)
      IndexSweep(key, !clean);
    return totals_;
  }

 private:
  bool Give(std::span<const uint8_t> record) {
    if (!findings_.Record(record)) totals_.stopped = true;
    return !totals_.stopped;
  }

  void PhysicalSweep() {
    uint64_t count = order_.candidate_count();
    // 5.x: pages the header counts past the end of the file cannot be read, not one of them.
    const uint64_t pages = file_.page_source().page_count();
    if (!layout_.is_6x() && count + 1 > pages) {
      count = pages > 0 ? pages - 1 : 0;
      Loss loss;
      loss.kind = Loss::Kind::kPagesPastEnd;
      loss.page = static_cast<uint32_t>(count + 1);
      loss.first_record = layout_.pages_in_use;
      findings_.Lost(loss);
    }
    uint64_t position = 0;  // records met in physical order
    for (uint64_t index = 0; index < count && !totals_.stopped; ++index) {
      btrfile::DataPage page;
      int16_t status = order_.LoadCandidate(index, page);
      if (status == btrfile::PhysicalOrder::kNotDataPage) continue;
      if (status != kOk) {
        Loss loss;
        loss.kind = order_.TableRest(index) ? Loss::Kind::kTableRest : Loss::Kind::kDataPage;
        loss.page = order_.CandidateNumber(index);
        loss.first_record = position + 1;
        loss.slots = layout_.slots_per_page;
        loss.status = status;
        if (loss.kind == Loss::Kind::kDataPage) ++totals_.pages_lost;
        findings_.Lost(loss);
        continue;
      }
      for (uint16_t slot = 0; slot < page.slot_limit && !totals_.stopped; ++slot) {
        if (!order_.SlotUsed(page, slot)) continue;
        ++position;
        const btrfile::RecordAddress address = order_.Address(page.number, slot);
        std::span<const uint8_t> record;
        if (layout_.is_variable()) {
          status = order_.ReadRecordIn(page, slot, buffer_);
          record = buffer_;
          // The fragments may have taken the page's place in the cache.
          btrfile::DataPage again;
          if (order_.LoadCandidate(index, again) != kOk) {
            page.slot_limit = 0;
          } else {
            page = again;
          }
        } else {
          const std::size_t at = btrfile::PhysicalOrder::kPageHeader +
                                 std::size_t{slot} * layout_.slot_length + layout_.slot_prefix;
          status = btrfile::ByteReader(page.bytes).Bytes(at, layout_.record_length, record)
                       ? kOk
                       : kDamaged;
        }
        if (status != kOk) {
          RecordLost(-1, address, status, position);
          continue;
        }
        written_.Insert(address);
        if (Give(record)) ++totals_.physical;
      }
    }
  }

  // One key's sweep: how its entries and records are read.
  struct KeySweep {
    int key = 0;
    const btrfile::KeyDefinition* definition = nullptr;
    const btrfile::KeyComparator* comparator = nullptr;
    bool linked = false;
    bool follow_chains = false;
  };

  // The slot at `address` through its data page, sound or with a damaged header: 0 when it
  // holds a record whose key is `key` (its chain pointers in `previous` and `next`); then with
  // `whole` the whole record goes to buffer_, its status in `record_status`.
  int16_t Member(const KeySweep& sweep, btrfile::RecordAddress address,
                 std::span<const uint8_t> key, bool whole, uint32_t& previous, uint32_t& next,
                 int16_t& record_status) {
    uint32_t number = 0;
    uint16_t slot = 0;
    if (!order_.Split(address, number, slot)) return kDamaged;
    btrfile::DataPage page;
    if (order_.LoadDataPage(number, page) != kOk &&
        order_.LoadDataPageLeniently(number, page) != kOk)
      return kDamaged;
    if (!order_.SlotUsed(page, slot)) return kDamaged;
    const btrfile::ByteReader r(page.bytes);
    const std::size_t at =
        btrfile::PhysicalOrder::kPageHeader + std::size_t{slot} * layout_.slot_length;
    std::span<const uint8_t> fixed;
    if (!r.Bytes(at + layout_.slot_prefix, layout_.record_length, fixed) ||
        !sweep.comparator->Extract(fixed, scratch_.data()) ||
        sweep.comparator->Compare(scratch_.data(), key.data()) != 0)
      return kDamaged;
    previous = next = kNone;
    const std::size_t chain = at + sweep.definition->duplicate_pointer_offset;
    if (sweep.linked && (!r.Swapped32(chain, previous) || !r.Swapped32(chain + 4, next)))
      return kDamaged;
    record_status = whole ? order_.ReadRecordIn(page, slot, buffer_) : kOk;
    return kOk;
  }

  // A record that cannot be read, reported once: by the physical order (key -1, as record
  // `position` of it) or by the first key whose index leads to it.
  void RecordLost(int key, btrfile::RecordAddress address, int16_t status, uint64_t position = 0) {
    if (written_.Contains(address) || !lost_.Insert(address)) return;
    Loss loss;
    loss.kind = Loss::Kind::kRecord;
    loss.key = key;
    loss.address = address;
    loss.first_record = position;
    loss.status = status;
    ++totals_.records_lost;
    findings_.Lost(loss);
  }

  // A record an entry leads to: written unless it was; false when its slot cannot be read.
  bool Visit(const KeySweep& sweep, btrfile::RecordAddress address, std::span<const uint8_t> key,
             uint32_t& previous, uint32_t& next) {
    const bool known = written_.Contains(address);
    int16_t record_status = kOk;
    const int16_t status = Member(sweep, address, key, !known, previous, next, record_status);
    if (status != kOk) {
      RecordLost(sweep.key, address, status);
      return false;
    }
    if (record_status != kOk) {
      RecordLost(sweep.key, address, record_status);
    } else if (!known && written_.Insert(address) && Give(buffer_)) {
      ++totals_.through_index;
    }
    return true;
  }

  // The records of one entry: its record, or its chain from the first record on; where the
  // chain breaks (or comes back to a member met before), it is followed back from its last
  // record to the break, and its records from there on are taken in the chain's order. No
  // member is walked twice in one key's sweep, so that chains that loop or merge cost no more
  // steps than the file has slots.
  void Entry(const KeySweep& sweep, const IndexEntry& entry) {
    // A sound file's records were all written: its chains need not be read.
    if (!sweep.follow_chains && written_.Contains(entry.first)) return;
    btrfile::RecordAddress address = entry.first;
    uint32_t previous = kNone, next = kNone;
    for (;;) {
      if (totals_.stopped) return;
      if (sweep.linked && !chained_.Insert(address)) break;
      if (!Visit(sweep, address, entry.key, previous, next)) break;
      if (!sweep.linked || address == entry.last || next == kNone) return;
      address = next;
    }
    if (!sweep.linked || address == entry.last) return;
    const btrfile::RecordAddress broken = address;
    Loss loss;
    loss.kind = Loss::Kind::kChain;
    loss.key = sweep.key;
    loss.address = broken;
    findings_.Lost(loss);
    // Back from the last record to the first that reads after the break.
    btrfile::RecordAddress resume = kNone;
    uint64_t members = 0;
    int16_t unused = kOk;
    address = entry.last;
    while (address != broken && chained_.Insert(address) &&
           Member(sweep, address, entry.key, false, previous, next, unused) == kOk) {
      resume = address, ++members;
      if (previous == kNone) break;
      address = previous;
    }
    address = resume;
    for (uint64_t step = 0; step < members; ++step) {
      if (totals_.stopped || !Visit(sweep, address, entry.key, previous, next) || next == kNone)
        return;
      address = next;
    }
  }

  void IndexSweep(std::size_t key, bool follow_chains) {
    IndexEntries entries(file_, key);
    const int key_number = static_cast<int>(key);
    if (!entries.readable()) {
      Loss loss;
      loss.kind = Loss::Kind::kIndex;
      loss.key = key_number;
      findings_.Lost(loss);
      return;
    }
    const btrfile::KeyComparator comparator(layout_.keys[key]);
    KeySweep sweep;
    sweep.key = key_number;
    sweep.definition = &layout_.keys[key];
    sweep.comparator = &comparator;
    sweep.linked = entries.linked();
    sweep.follow_chains = follow_chains;
    if (sweep.linked) chained_.Clear();
    entries.Walk([&](const IndexEntry& entry) { Entry(sweep, entry); },
                 [&](uint32_t page) {
                   Loss loss;
                   loss.kind = Loss::Kind::kIndexPage;
                   loss.key = key_number;
                   loss.page = page;
                   findings_.Lost(loss);
                 });
  }

  btrfile::OpenFile& file_;
  const btrfile::FileLayout& layout_;
  btrfile::PhysicalOrder& order_;
  Findings& findings_;
  uint64_t pages_;
  SlotSet written_;
  SlotSet lost_;
  SlotSet chained_;  // the members of the chains met by the key being swept
  Totals totals_;
  std::vector<uint8_t> buffer_;
  std::array<uint8_t, 256> scratch_{};
};

}  // namespace

Totals Gather(btrfile::OpenFile& file, Findings& findings) {
  return Gatherer(file, findings).Run();
}

}  // namespace salvage
