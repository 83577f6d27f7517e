// A set of record slots of one file, one bit per slot it can hold: what salvage has written,
// and what it has reported lost, so that no record is written or reported twice whichever
// paths lead to it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "btrfile/file_layout.h"
#include "btrfile/key_spec.h"

namespace salvage {

class SlotSet {
 public:
  // Room for every slot of pages 0 to `pages` - 1 (5.x physical, 6.x logical numbers).
  SlotSet(const btrfile::FileLayout& layout, uint64_t pages)
      : page_size_(layout.page_size),
        slot_length_(layout.slot_length),
        slots_per_page_(layout.slots_per_page),
        bits_((pages * layout.slots_per_page + 63) / 64, 0) {}

  bool Contains(btrfile::RecordAddress address) const {
    uint64_t bit = 0;
    return Bit(address, bit) && (bits_[bit / 64] >> (bit % 64) & 1) != 0;
  }
  void Clear() { std::fill(bits_.begin(), bits_.end(), 0); }
  // False when the address was in the set already, or names no slot the set has room for.
  bool Insert(btrfile::RecordAddress address) {
    uint64_t bit = 0;
    if (!Bit(address, bit)) return false;
    uint64_t& word = bits_[bit / 64];
    const uint64_t mask = uint64_t{1} << (bit % 64);
    if (word & mask) return false;
    word |= mask;
    return true;
  }

 private:
  static constexpr uint64_t kPageHeader = 6;

  bool Bit(btrfile::RecordAddress address, uint64_t& bit) const {
    if (page_size_ == 0 || slot_length_ == 0) return false;
    const uint64_t page = address / page_size_, offset = address % page_size_;
    if (offset < kPageHeader || (offset - kPageHeader) % slot_length_ != 0) return false;
    const uint64_t slot = (offset - kPageHeader) / slot_length_;
    if (slot >= slots_per_page_) return false;
    bit = page * slots_per_page_ + slot;
    return bit / 64 < bits_.size();
  }

  uint64_t page_size_;
  uint64_t slot_length_;
  uint64_t slots_per_page_;
  std::vector<uint64_t> bits_;
};

}  // namespace salvage
