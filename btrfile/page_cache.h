// A bounded cache of single pages read by page number, for reads that jump about the file:
// the index walk takes one page at a time and comes back to the pages of its path.
//
// Apart from the page source's cache of large chunks, which serves sequential passes: a walk
// by key would otherwise read a whole chunk for every page it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace btrfile {

class PageSource;

class PageCache {
 public:
  // Holds at most `limit_bytes` of pages of `source` (at least one page).
  PageCache(PageSource& source, std::size_t limit_bytes);

  // The bytes of physical page `page`: false when it lies (even partly) outside the file or
  // cannot be read. Valid until the next call.
  bool Page(uint64_t page, std::span<const uint8_t>& out);

  // Pages read from the file so far, for tests and benchmarks.
  uint64_t reads() const { return reads_; }

 private:
  struct Frame {
    uint64_t page = UINT64_MAX;
    bool referenced = false;
    std::vector<uint8_t> bytes;
  };

  PageSource& source_;
  std::size_t max_frames_;
  std::vector<Frame> frames_;
  std::unordered_map<uint64_t, std::size_t> where_;  // page -> frame
  std::size_t hand_ = 0;                             // next frame the clock looks at
  uint64_t reads_ = 0;
};

}  // namespace btrfile
