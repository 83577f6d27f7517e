// The chase ahead of an index walk along duplicate chains: lanes, rings and the fetches.
#include "btrfile/chain_ahead.h"

#include "btrfile/byte_reader.h"
#include "btrfile/file_layout.h"
#include "btrfile/index_page.h"
#include "btrfile/page_cache.h"
#include "btrfile/page_source.h"
#include "btrfile/physical_order.h"

namespace btrfile {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;
// Records of the walk's own chain known ahead of it: enough for the fetches 8 to 15 ahead.
constexpr uint32_t kLead = 24;
constexpr uint64_t kFetchBatch = 8;

thread_local uint64_t steps_on_thread = 0;
thread_local uint64_t faults_on_thread = 0;

}  // namespace

uint64_t ChainAhead::StepsOnThisThread() {
  return steps_on_thread;
}

uint64_t ChainAhead::FaultsOnThisThread() {
  return faults_on_thread;
}

ChainAhead::ChainAhead(const FileLayout& layout, const PhysicalOrder& order, PageSource& source,
                       PageCache& pages, std::size_t entry_length, std::size_t pointers,
                       std::size_t link_offset)
    : layout_(layout),
      order_(order),
      source_(source),
      pages_(pages),
      entry_length_(entry_length),
      pointers_(pointers),
      link_offset_(link_offset) {}

void ChainAhead::Reset() {
  lanes_.fill(Lane{});
  first_ = 0, walked_ = 0, met_ = 0;
  filling_ = false;
  leaf_ = UINT64_MAX;
  fetched_ = UINT64_MAX;
}

bool ChainAhead::Locate(uint32_t address, uint32_t& physical, uint64_t& link_at) const {
  const uint32_t size = layout_.page_size;
  if (size == 0) return false;
  const uint32_t number = address / size;
  uint16_t slot = 0;
  if (!order_.SlotAt(address % size, slot)) return false;
  uint64_t page = number;
  if (layout_.is_6x()) {
    if (order_.MapLogical(number, kPageTypeData, page) != 0) return false;
  } else if (number == 0 || page >= source_.page_count()) {
    return false;
  }
  physical = static_cast<uint32_t>(page);
  link_at = page * size + PhysicalOrder::kPageHeader + std::size_t{slot} * layout_.slot_length +
            link_offset_ + (direction_ > 0 ? 4 : 0);
  return true;
}

bool ChainAhead::Start(std::size_t k, uint32_t address) {
  Lane& l = lane(k);
  l = Lane{};
  Hint hint{address, 0};
  if (address == kNone || !Locate(address, hint.physical, l.link_at)) return false;
  if (rings_.empty()) rings_.resize(kLanes * kLaneRecords);
  ring(k)[0] = hint;
  l.end = 1;
  l.active = l.open = true;
  source_.FetchAhead(l.link_at, 4);
  return true;
}

void ChainAhead::Arrive(uint64_t number, std::span<const uint8_t> page, uint16_t count,
                        uint16_t index, bool leaf, int direction, uint32_t address) {
  if (!enabled_ || !engaged_) return;
  bool moved = false;
  if (leaf && number == leaf_ && direction == direction_) {
    // The entry k places on, as the lanes expect it.
    const int k = (static_cast<int>(index) - static_cast<int>(index_)) * direction;
    if (k >= 1 && static_cast<std::size_t>(k) < kLanes && lane(k).active &&
        ring(k)[0].address == address) {
      for (int j = 0; j < k; ++j) lane(j) = Lane{};
      first_ = (first_ + k) % kLanes;
      walked_ = 0;
      moved = true;
    }
  }
  if (!moved) {
    Reset();
    direction_ = direction;
    if (!Start(0, address)) return;
    if (leaf) leaf_ = number;
  }
  index_ = index;
  ++met_;
  bool refill = false;
  if (leaf) {
    // The entries after it in this leaf into the lanes that are free, once half of them are:
    // lanes chased together wait out their misses side by side, one lane alone its own.
    std::size_t ahead = 0;
    for (std::size_t k = 1; k < kLanes; ++k) ahead += lane(k).active ? 1 : 0;
    refill = ahead < kLanes / 2;
    const ByteReader r(page);
    for (std::size_t k = 1; refill && k < kLanes; ++k) {
      const int entry = static_cast<int>(index) + static_cast<int>(k) * direction;
      if (entry < 0 || entry >= count) break;
      if (lane(k).active) continue;
      uint32_t head = kNone;
      r.Swapped32(kIndexHeader + static_cast<std::size_t>(entry) * entry_length_ + pointers_ +
                      (direction > 0 ? 0 : 4),
                  head);
      // A lane left empty ends the walk's order the rings know.
      if (!Start(k, head)) break;
    }
  }
  if (refill) filling_ = true;
  Pump(filling_);
  FetchAhead();
}

void ChainAhead::Step(int direction, uint32_t address) {
  if (!enabled_) return;
  engaged_ = true;
  Lane& l = lane(0);
  const Hint* r = ring(0);
  if (l.active && direction == direction_ && walked_ + 1 < l.end &&
      r[(walked_ + 1) % kLaneRecords].address == address) {
    ++walked_;
  } else if (!(l.active && direction == direction_ && walked_ < l.end &&
               r[walked_ % kLaneRecords].address == address)) {
    // Elsewhere than the rings say: from here on, this chain alone until the next entry.
    Reset();
    direction_ = direction;
    if (!Start(0, address)) return;
  }
  ++met_;
  Pump(filling_);
  FetchAhead();
}

bool ChainAhead::Eligible(std::size_t k) {
  const Lane& l = lane(k);
  return l.active && l.open && l.end - (k == 0 ? walked_ : 0) < kLaneRecords;
}

void ChainAhead::Pump(bool all) {
  const Lane& own = lane(0);
  bool any = own.open && own.end < walked_ + kLead;
  for (std::size_t k = 1; all && !any && k < kLanes; ++k) any = Eligible(k);
  if (!any) {
    filling_ = false;  // every lane is as far as it goes
    return;
  }
  all_ = all;
  if (!source_.VisitMapping(&ChainAhead::Chase, this)) {
    // The file no longer holds what the mapping showed: no more running ahead in this walk.
    enabled_ = false;
    ++faults_on_thread;
    Reset();
  }
}

void ChainAhead::Chase(void* self, const uint8_t* bytes, uint64_t length) {
  static_cast<ChainAhead*>(self)->Rounds(bytes, length);
}

void ChainAhead::Rounds(const uint8_t* bytes, uint64_t length) {
  // Rounds of every lane, so that the misses of a round are waited out side by side: until
  // the walk's own chain is known far enough ahead, or with `all_` until every chain is
  // chased to its end or its ring is full. A round first takes each lane a step on, then asks
  // for the links of all their new records at once: a fetch whose page is not in the address
  // translation cache holds up the instructions behind it until the page's translation is
  // found, and only fetches close together have theirs looked up side by side.
  std::array<uint64_t, kLanes> links;
  for (int round = 1;; ++round) {
    std::size_t asked = 0;
    for (std::size_t k = 0; k < kLanes; ++k) {
      if (!Eligible(k)) continue;
      Lane& l = lane(k);
      Advance(k, bytes, length);
      if (l.open) links[asked++] = l.link_at;
    }
    for (std::size_t i = 0; i < asked; ++i)
      if (links[i] < length) __builtin_prefetch(bytes + links[i]);
    const bool lead_short = lane(0).open && lane(0).end < walked_ + kLead;
    if (asked == 0) {
      filling_ = false;
      return;
    }
    // 64 rounds take tens of microseconds; the walk's own chain is chased its lead ahead in
    // every call whatever the bound.
    if (!lead_short && (!all_ || round >= kFillRoundsPerCall)) return;
  }
}

void ChainAhead::Advance(std::size_t k, const uint8_t* bytes, uint64_t length) {
  Lane& l = lane(k);
  ++steps_on_thread;
  uint32_t link = kNone;
  // The mapping's length fits in memory; an offset past it does not narrow on 32 bits.
  if (l.link_at >= length ||
      !ByteReader(std::span<const uint8_t>(bytes, static_cast<std::size_t>(length)))
           .Swapped32(static_cast<std::size_t>(l.link_at), link)) {
    l.open = false;
    return;
  }
  if (link == kNone) {
    l.open = false;
    l.complete = true;
    return;
  }
  Hint hint{link, 0};
  uint64_t link_at = 0;
  if (!Locate(link, hint.physical, link_at)) {
    l.open = false;
    return;
  }
  ring(k)[l.end % kLaneRecords] = hint;
  ++l.end;
  l.link_at = link_at;
}

bool ChainAhead::At(std::size_t t, Hint& out) {
  uint64_t position = uint64_t{walked_} + t;
  for (std::size_t k = 0; k < kLanes; ++k) {
    const Lane& l = lane(k);
    if (!l.active) return false;
    if (position < l.end) {
      out = ring(k)[position % kLaneRecords];
      return true;
    }
    if (!l.complete) return false;
    position -= l.end;
  }
  return false;
}

void ChainAhead::FetchAhead() {
  if (met_ % kFetchBatch != 1 && met_ != 1) return;
  const std::size_t from = met_ == 1 ? 1 : kFetchBatch;
  std::array<Hint, 2 * kFetchBatch> hints;
  std::size_t n = 0;
  for (std::size_t t = from; t < 2 * kFetchBatch; ++t) {
    Hint hint;
    if (!At(t, hint)) break;
    if (hint.physical == fetched_) continue;
    hints[n++] = hint;
    fetched_ = hint.physical;
  }
  // The first line of each page first, so that their translations are looked up side by side
  // (see Rounds); then the rest of each slot. The walk maps each record's page again, too.
  for (std::size_t i = 0; i < n; ++i) {
    if (layout_.is_6x()) order_.FetchEntry(hints[i].address / layout_.page_size);
    pages_.FetchAhead(hints[i].physical, 0, 1);
  }
  for (std::size_t i = 0; i < n; ++i)
    pages_.FetchAhead(hints[i].physical, hints[i].address % layout_.page_size, layout_.slot_length);
}

}  // namespace btrfile
