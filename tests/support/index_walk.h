// A small, strict walk of one key's index in a file image, for the tests of the test-file
// writer: it checks what a sound index must be (every page an index page of the key reached
// once, entry counts within the key's capacity, all leaves at one depth, entries in the key's
// order, every pointer and chain leading to live records with the entry's value) and gives the
// records in index order. It reports the first fault it meets as text; it is no part of the
// engine, which has its own walk.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "btrfile/key_compare.h"
#include "btrfile/open_file.h"

namespace btrtest {

struct IndexWalk {
  std::string fault;                // empty when the index is sound
  std::vector<uint64_t> addresses;  // record pointers in index order, chains expanded
  uint32_t levels = 0;
  uint64_t pages = 0;
  uint64_t entries = 0;
  uint16_t entry_length = 0, capacity = 0, split = 0, counter = 0, distinct = 0;
};

class IndexWalker {
 public:
  // `image` is the whole file; `file` the same file opened by our engine, which gives the
  // parsed key definitions and reads the records the entries point to.
  IndexWalker(const std::vector<uint8_t>& image, btrfile::OpenFile& file)
      : b_(image), file_(file), layout_(file.layout()), ps_(layout_.page_size) {
    six_ = layout_.is_6x();
    fcr_ = 0;
    if (six_ && U32(ps_ + 4) > U32(4)) fcr_ = ps_;
  }

  IndexWalk Walk(std::size_t k) {
    IndexWalk w;
    key_ = k;
    const btrfile::KeyDefinition& key = layout_.keys.at(k);
    btrfile::KeyComparator cmp(key);
    cmp_ = &cmp;
    const uint16_t flags = key.segments.front().flags;
    linked_ = (flags & btrfile::kKeyDuplicates) && !(flags & btrfile::kKeyRepeatingDuplicates);
    repeating_ = (flags & btrfile::kKeyRepeatingDuplicates) != 0;
    const uint64_t def = Definition(k);
    w.entry_length = U16(def + 0x0C);
    w.capacity = U16(def + 0x0E);
    w.split = U16(def + 0x10);
    w.distinct = U16(def + 0x06);
    if (U16(def + 0x0A) != cmp.key_length()) return Fault(w, "key length in the definition");
    if (w.entry_length != 4 + cmp.key_length() + (linked_ ? 8 : 4))
      return Fault(w, "entry length in the definition");
    if (w.capacity != (ps_ - 12) / w.entry_length) return Fault(w, "capacity");
    w_ = &w;
    seen_.clear();
    last_.clear();
    leaf_depth_ = 0;
    values_ = 0;
    if (!Page(RefAt(def), 1)) return w;
    if ((values_ & 0xFFFF) != w.distinct) return Fault(w, "distinct count");
    return w;
  }

 private:
  IndexWalk& Fault(IndexWalk& w, const std::string& what) {
    if (w.fault.empty()) w.fault = what;
    return w;
  }
  bool Fail(const std::string& what) {
    if (w_->fault.empty()) w_->fault = what;
    return false;
  }

  uint16_t U16(uint64_t at) const {
    return at + 2 <= b_.size() ? static_cast<uint16_t>(b_[at] | b_[at + 1] << 8) : 0;
  }
  uint32_t U32(uint64_t at) const { return U16(at) | uint32_t{U16(at + 2)} << 16; }
  uint32_t Swapped(uint64_t at) const { return uint32_t{U16(at)} << 16 | U16(at + 2); }
  static constexpr uint32_t kNone = 0xFFFFFFFF;

  // A page reference as the key's definition and its pages hold it; kNone for none.
  uint32_t RefAt(uint64_t at) {
    if (at + 4 > b_.size()) return kNone - 1;
    if (six_) {
      if (b_[at] == 0xFF && b_[at + 2] == 0xFF && b_[at + 3] == 0xFF) return kNone;
      if (b_[at + 1] != 0x80 + key_) return kNone - 1;
      return uint32_t{b_[at]} << 16 | b_[at + 2] | uint32_t{b_[at + 3]} << 8;
    }
    return Swapped(at);
  }

  uint64_t Definition(std::size_t k) const {
    if (six_) return fcr_ + U16(fcr_ + U16(fcr_ + 0x78) + 2 * k);
    uint64_t at = 0x110;
    for (std::size_t i = 0; i < k; ++i) at += 30 * layout_.keys[i].segments.size();
    return at;
  }

  // File offset of a 6.x page's PAT entry, in the current page of its pair; 0 when none.
  uint64_t PatEntry(uint64_t number) const {
    const uint64_t per_pair = ps_ / 4u - 2;
    if (number == 0) return 0;
    const uint64_t pair = (number - 1) / per_pair;
    uint64_t pat = (2 + pair * (ps_ / 4u)) * ps_;
    if (pat + 2 * uint64_t{ps_} > b_.size()) return 0;
    if (U32(pat + ps_ + 4) > U32(pat + 4)) pat += ps_;
    return pat + 4 + 4 * ((number - 1) % per_pair + 1);
  }

  // Physical page of a page number: 6.x through the PAT, checking the page's type.
  bool Physical(uint32_t number, uint8_t type, uint64_t& physical) const {
    if (!six_) {
      physical = number;
    } else {
      const uint64_t e = PatEntry(number);
      if (e == 0 || b_[e + 1] != type) return false;
      physical = uint64_t{b_[e]} << 16 | b_[e + 2] | uint64_t{b_[e + 3]} << 8;
    }
    return (physical + 1) * ps_ <= b_.size();
  }

  bool Page(uint32_t number, uint32_t depth) {
    uint64_t physical = 0;
    if (number == kNone || !Physical(number, static_cast<uint8_t>(0x80 + key_), physical))
      return Fail("page " + std::to_string(number) + " is no index page of the key");
    if (!seen_.insert(number).second) return Fail("page met twice");
    ++w_->pages;
    const uint64_t at = physical * ps_;
    if (RefAt(at) != number) return Fail("own reference");
    if (!six_ && (U16(at + 4) & 0x8000)) return Fail("data mark on an index page");
    w_->counter = U16(at + 4);
    const uint16_t n = U16(at + 6);
    if (n > w_->capacity) return Fail("entry count above the capacity");
    if (n == 0 && !(depth == 1 && w_->entries == 0)) return Fail("empty page below the root");
    const uint32_t right = RefAt(at + 8);
    const bool leaf = right == kNone;
    if (leaf) {
      if (leaf_depth_ == 0) leaf_depth_ = depth;
      if (leaf_depth_ != depth) return Fail("leaves at different depths");
      w_->levels = depth;
    }
    const std::size_t klen = cmp_->key_length();
    for (uint16_t i = 0; i < n; ++i) {
      const uint64_t e = at + 12 + uint64_t{i} * w_->entry_length;
      const uint32_t child = RefAt(e);
      if ((child == kNone) != leaf) return Fail("leaf and interior children mixed");
      if (!leaf && !Page(child, depth + 1)) return false;
      const uint8_t* value = b_.data() + e + 4;
      if (!last_.empty()) {
        const int c = cmp_->Compare(last_.data(), value);
        if (c > 0 || (c == 0 && !repeating_)) return Fail("entries out of order");
      }
      if (last_.empty() || cmp_->Compare(last_.data(), value) != 0) ++values_;
      last_.assign(value, value + klen);
      ++w_->entries;
      if (!Records(value, Swapped(e + 4 + klen), linked_ ? Swapped(e + 8 + klen) : kNone))
        return false;
    }
    return leaf || Page(right, depth + 1);
  }

  // The record (or the chain from first to last) of one entry.
  bool Records(const uint8_t* value, uint32_t first, uint32_t last) {
    const std::size_t klen = cmp_->key_length();
    std::vector<uint8_t> got(klen);
    uint32_t prev = kNone;
    for (uint32_t at = first, members = 0;; ++members) {
      std::span<const uint8_t> record;
      if (members > layout_.record_count) return Fail("chain loops");
      if (file_.RecordAt(at, record) != 0) return Fail("pointer to no record");
      if (!cmp_->Extract(record, got.data()) || cmp_->Compare(got.data(), value) != 0)
        return Fail("record of another value");
      if (members == 0 && got != std::vector<uint8_t>(value, value + klen))
        return Fail("entry bytes differ from the first record's");
      uint32_t next = kNone;
      if (linked_) {
        const uint64_t chain = SlotOffset(at) + layout_.keys[key_].duplicate_pointer_offset;
        if (chain + 8 > b_.size() || Swapped(chain) != prev) return Fail("chain's back pointer");
        next = Swapped(chain + 4);
      }
      w_->addresses.push_back(at);
      if (next == kNone) return !linked_ || at == last || Fail("chain ends before its last");
      prev = at;
      at = next;
    }
  }

  // File offset of the slot a record pointer names.
  uint64_t SlotOffset(uint32_t address) const {
    uint64_t page = address / ps_;
    if (six_) {
      const uint64_t e = PatEntry(page);
      if (e == 0) return b_.size();
      page = uint64_t{b_[e]} << 16 | b_[e + 2] | uint64_t{b_[e + 3]} << 8;
    }
    return page * ps_ + address % ps_;
  }

  const std::vector<uint8_t>& b_;
  btrfile::OpenFile& file_;
  const btrfile::FileLayout& layout_;
  const uint32_t ps_;
  bool six_ = false;
  uint64_t fcr_ = 0;
  std::size_t key_ = 0;
  const btrfile::KeyComparator* cmp_ = nullptr;
  bool linked_ = false, repeating_ = false;
  IndexWalk* w_ = nullptr;
  std::set<uint32_t> seen_;
  std::vector<uint8_t> last_;
  uint32_t leaf_depth_ = 0;
  uint64_t values_ = 0;
};

}  // namespace btrtest
