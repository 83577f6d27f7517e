// Single pages in a clock cache: a page used since the hand last passed it gets another round.
#include "btrfile/page_cache.h"

#include <algorithm>

#include "btrfile/page_source.h"

namespace btrfile {

PageCache::PageCache(PageSource& source, std::size_t limit_bytes)
    : source_(source),
      max_frames_(
          std::max<std::size_t>(1, limit_bytes / std::max<uint32_t>(1, source.page_size()))) {}

bool PageCache::Page(uint64_t page, std::span<const uint8_t>& out) {
  const uint32_t size = source_.page_size();
  if (size == 0 || page >= source_.page_count()) return false;
  if (const auto found = where_.find(page); found != where_.end()) {
    Frame& frame = frames_[found->second];
    frame.referenced = true;
    out = frame.bytes;
    return true;
  }
  std::size_t index = frames_.size();
  if (frames_.size() < max_frames_) {
    frames_.emplace_back();
  } else {
    for (;; hand_ = (hand_ + 1) % frames_.size()) {
      Frame& frame = frames_[hand_];
      if (!frame.referenced) break;
      frame.referenced = false;
    }
    index = hand_;
    hand_ = (hand_ + 1) % frames_.size();
    where_.erase(frames_[index].page);
  }
  Frame& frame = frames_[index];
  frame.page = UINT64_MAX;
  ++reads_;
  if (!source_.ReadRaw(page * size, size, frame.bytes) || frame.bytes.size() != size) {
    frame.referenced = false;  // an empty frame, taken first by the next miss
    return false;
  }
  frame.page = page;
  frame.referenced = true;
  where_.emplace(page, index);
  out = frame.bytes;
  return true;
}

}  // namespace btrfile
