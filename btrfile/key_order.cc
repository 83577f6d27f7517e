// Key order building. Memory while building: the key values in one arena, the record addresses
// (8 bytes), the sort permutation (4 bytes) and, for keys with a duplicate chain, each record's
// next pointer (4 bytes); what is kept afterwards is the addresses alone, rearranged in place.
#include "btrfile/key_order.h"

#include <algorithm>
#include <numeric>

namespace btrfile {
namespace {

// Bytes the key arena grows by while it stays within what was reserved.
constexpr std::size_t kArenaStep = 64 * 1024;

}  // namespace

uint32_t DecodeChainPointer(const uint8_t* p) {
  return static_cast<uint32_t>(p[0] | p[1] << 8) << 16 | static_cast<uint32_t>(p[2] | p[3] << 8);
}

KeyOrderBuilder::KeyOrderBuilder(const KeyDefinition& key, std::size_t expected_records)
    : comparator_(key), chain_(UsesChain(key)) {
  keys_.reserve(expected_records * comparator_.key_length());
  addresses_.reserve(expected_records);
  if (chain_) next_.reserve(expected_records);
}

bool KeyOrderBuilder::UsesChain(const KeyDefinition& key) {
  if (key.segments.empty()) return false;
  const uint16_t flags = key.segments.front().flags;
  return (flags & kKeyDuplicates) && !(flags & kKeyRepeatingDuplicates);
}

bool KeyOrderBuilder::Add(RecordAddress address, std::span<const uint8_t> record,
                          uint32_t next_duplicate) {
  // The permutation is 32-bit with a spare top bit (see Finish).
  if (addresses_.size() >= 0x7FFFFFFF) return false;
  const std::size_t len = comparator_.key_length();
  // The arena grows in steps, not per record: a resize per record costs more than the copy.
  if (key_bytes_ + len > keys_.size())
    keys_.resize(std::max(key_bytes_ + len, std::min(keys_.capacity(), key_bytes_ + kArenaStep)));
  uint8_t* key = keys_.data() + key_bytes_;
  if (!comparator_.Extract(record, key)) return false;
  if (comparator_.IsLeftOut(key)) return true;
  key_bytes_ += len;
  if (!addresses_.empty() && address <= addresses_.back()) ascending_ = false;
  addresses_.push_back(address);
  if (chain_) next_.push_back(next_duplicate);
  return true;
}

// Rearranges one run of equal key values [lo, hi) of index_, now in physical order, into the
// order of their duplicate chain. The run is left in physical order unless its chain is whole:
// exactly one member that no other member points to, and the walk from it meets every member
// once. A broken chain is not this function's finding to make; the records stay readable.
void KeyOrderBuilder::OrderByChain(std::size_t lo, std::size_t hi) {
  const std::size_t n = hi - lo;
  // Members are in ascending address order, so a pointer is found by binary search.
  const auto find = [&](uint32_t ptr) -> std::size_t {
    std::size_t a = lo, b = hi;
    while (a < b) {
      const std::size_t m = a + (b - a) / 2;
      if (addresses_[index_[m]] < ptr)
        a = m + 1;
      else
        b = m;
    }
    return (a < hi && addresses_[index_[a]] == ptr) ? a - lo : n;
  };
  std::vector<bool> pointed(n);
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t ptr = next_[index_[lo + i]];
    if (ptr == kNoChainPointer) continue;
    const std::size_t t = find(ptr);
    if (t == n || t == i || pointed[t]) return;
    pointed[t] = true;
  }
  std::size_t head = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (pointed[i]) continue;
    if (head != n) return;
    head = i;
  }
  if (head == n) return;
  std::vector<uint32_t> walk;
  walk.reserve(n);
  for (std::size_t i = head; i != n && walk.size() < n;) {
    walk.push_back(index_[lo + i]);
    const uint32_t ptr = next_[index_[lo + i]];
    i = ptr == kNoChainPointer ? n : find(ptr);
  }
  if (walk.size() != n) return;
  std::copy(walk.begin(), walk.end(), index_.begin() + static_cast<std::ptrdiff_t>(lo));
}

std::vector<RecordAddress> KeyOrderBuilder::Finish() {
  const std::size_t count = addresses_.size();
  const std::size_t len = comparator_.key_length();
  const uint8_t* keys = keys_.data();
  // Files are mostly written in key order of their first key: one look at the keys as they
  // came saves the sort and the permutation then, unless duplicates wait for their chain.
  bool sorted = true, ties = false;
  for (std::size_t i = 1; i < count && sorted; ++i) {
    const int c = comparator_.Compare(keys + i * len, keys + (i - 1) * len);
    sorted = c >= 0;
    ties = ties || c == 0;
  }
  if (sorted && !(chain_ && ascending_ && ties)) {
    std::vector<uint8_t>().swap(keys_);
    std::vector<uint32_t>().swap(next_);
    std::vector<RecordAddress> out = std::move(addresses_);
    addresses_.clear();
    return out;
  }
  index_.resize(count);
  std::iota(index_.begin(), index_.end(), 0u);
  // Ties go by physical position, which also makes the result independent of the sort.
  const auto before = [&](uint32_t a, uint32_t b) {
    const int c = comparator_.Compare(keys + std::size_t{a} * len, keys + std::size_t{b} * len);
    return c != 0 ? c < 0 : a < b;
  };
  if (!sorted) std::sort(index_.begin(), index_.end(), before);
  if (chain_ && ascending_) {
    for (std::size_t lo = 0; lo < count;) {
      std::size_t hi = lo + 1;
      while (hi < count && comparator_.Compare(keys + std::size_t{index_[lo]} * len,
                                               keys + std::size_t{index_[hi]} * len) == 0)
        ++hi;
      if (hi - lo > 1) OrderByChain(lo, hi);
      lo = hi;
    }
  }
  std::vector<uint8_t>().swap(keys_);
  std::vector<uint32_t>().swap(next_);
  // addresses_[i] := addresses_[index_[i]], in place by following the permutation's cycles;
  // the top bit of index_ marks the places already filled (record counts stay far below 2^31).
  constexpr uint32_t kDone = 0x80000000u;
  for (std::size_t i = 0; i < count; ++i) {
    if (index_[i] & kDone) continue;
    const RecordAddress first = addresses_[i];
    std::size_t j = i;
    for (;;) {
      const std::size_t k = index_[j];
      index_[j] |= kDone;
      if (k == i) {
        addresses_[j] = first;
        break;
      }
      addresses_[j] = addresses_[k];
      j = k;
    }
  }
  std::vector<uint32_t>().swap(index_);
  std::vector<RecordAddress> out = std::move(addresses_);
  addresses_.clear();
  return out;
}

}  // namespace btrfile
