// A bit per page of a file, kept in chunks of 4096 pages that are made when a bit in them is
// first set: memory grows with the pages marked, not with the file's length, so a sparse file
// of a tebibyte with a few pages in use costs a few chunks, not a bitmap of its whole length.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace deepcheck {

class PageBits {
 public:
  PageBits() = default;
  // Room for pages 0 .. pages (rounded up to a word); bits past it are never set.
  explicit PageBits(uint64_t pages) { Reset(pages); }

  void Reset(uint64_t pages) {
    words_ = pages / 64 + 1;
    chunks_.clear();
    last_number_ = UINT64_MAX;
    last_ = nullptr;
  }
  // Whether page n lies within the room the bits were made for.
  bool Holds(uint64_t n) const { return n / 64 < words_; }
  uint64_t Room() const { return words_ * 64; }

  bool Test(uint64_t n) const {
    if (!Holds(n)) return false;
    const Chunk* chunk = Find(n / kChunkPages);
    const uint64_t bit = n % kChunkPages;
    return chunk != nullptr && ((*chunk)[bit / 64] >> (bit % 64)) & 1u;
  }
  void Set(uint64_t n) {
    if (!Holds(n)) return;
    std::unique_ptr<Chunk>& chunk = chunks_[n / kChunkPages];
    if (!chunk) chunk = std::make_unique<Chunk>(Chunk{});
    last_number_ = UINT64_MAX;  // the chunk the last look found missing may be this one
    const uint64_t bit = n % kChunkPages;
    (*chunk)[bit / 64] |= uint64_t{1} << (bit % 64);
  }

 private:
  static constexpr uint64_t kChunkPages = 4096;
  using Chunk = std::array<uint64_t, kChunkPages / 64>;

  // Walks over every page of a file ask for the same chunk 4096 times in a row.
  const Chunk* Find(uint64_t number) const {
    if (number != last_number_) {
      const auto found = chunks_.find(number);
      last_ = found == chunks_.end() ? nullptr : found->second.get();
      last_number_ = number;
    }
    return last_;
  }

  uint64_t words_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Chunk>> chunks_;
  mutable uint64_t last_number_ = UINT64_MAX;
  mutable const Chunk* last_ = nullptr;
};

inline bool Bit(const PageBits& bits, uint64_t n) {
  return bits.Test(n);
}
inline void SetBit(PageBits& bits, uint64_t n) {
  bits.Set(n);
}

}  // namespace deepcheck
