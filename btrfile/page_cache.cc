// Single pages in a clock cache: a page used since the hand last passed it gets another round.
// A miss that goes on from an earlier one, in either direction, reads a run of pages at once:
// a walk by a key that follows the physical order reads its data pages one after the other,
// its index pages as a second stream beside them.
#include "btrfile/page_cache.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "btrfile/page_source.h"

namespace btrfile {
namespace {

constexpr uint64_t kRunBytes = 128 * 1024;

// pread of `length` bytes at `offset` into `out` (resized to what the file holds there); false
// when the OS fails the read.
bool ReadAt(int fd, uint64_t offset, std::size_t length, std::vector<uint8_t>& out) {
  out.resize(length);
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

}  // namespace

PageCache::PageCache(PageSource& source, std::size_t limit_bytes)
    : source_(source),
      max_frames_(
          std::max<std::size_t>(1, limit_bytes / std::max<uint32_t>(1, source.page_size()))),
      // A run takes at most a quarter of the cache.
      run_pages_(std::max<uint64_t>(
          1, std::min<uint64_t>(kRunBytes / std::max<uint32_t>(1, source.page_size()),
                                max_frames_ / 4))),
      where_(max_frames_) {}

PageCache::Table::Table(std::size_t entries) {
  unsigned bits = 1;
  while ((std::size_t{1} << bits) < 2 * entries) ++bits;
  cells_.resize(std::size_t{1} << bits);
  shift_ = 64 - bits;
  mask_ = cells_.size() - 1;
}

std::size_t PageCache::Table::Find(uint64_t page) const {
  for (std::size_t i = Home(page);; i = (i + 1) & mask_) {
    if (cells_[i].page == page) return cells_[i].frame;
    if (cells_[i].page == UINT64_MAX) return SIZE_MAX;
  }
}

void PageCache::Table::Insert(uint64_t page, std::size_t frame) {
  std::size_t i = Home(page);
  while (cells_[i].page != UINT64_MAX && cells_[i].page != page) i = (i + 1) & mask_;
  cells_[i] = Cell{page, frame};
}

void PageCache::Table::Erase(uint64_t page) {
  if (page == UINT64_MAX) return;  // a frame that holds no page
  std::size_t i = Home(page);
  while (cells_[i].page != page) {
    if (cells_[i].page == UINT64_MAX) return;
    i = (i + 1) & mask_;
  }
  // Moves back the cells after the hole that would no longer be found past it.
  for (std::size_t j = (i + 1) & mask_; cells_[j].page != UINT64_MAX; j = (j + 1) & mask_) {
    const std::size_t home = Home(cells_[j].page);
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    cells_[i] = cells_[j];
    i = j;
  }
  cells_[i] = Cell{};
}

PageCache::Frame& PageCache::Take(uint64_t page) {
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
    where_.Erase(frames_[index].page);
    for (Recent& r : recent_)
      if (r.frame == index) r = Recent{};
  }
  Frame& frame = frames_[index];
  frame.page = page;
  frame.referenced = true;
  where_.Insert(page, index);
  return frame;
}

bool PageCache::Page(uint64_t page, std::span<const uint8_t>& out) {
  const uint32_t size = source_.page_size();
  const uint64_t count = source_.page_count();
  if (size == 0 || page >= count) return false;
  // The walk mostly asks again for one of the last two pages it had: no hashing for those.
  for (const Recent& r : recent_) {
    if (r.page == page) {
      out = frames_[r.frame].bytes;
      return true;
    }
  }
  if (const std::size_t found = where_.Find(page); found != SIZE_MAX) {
    Frame& frame = frames_[found];
    frame.referenced = true;
    Remember(page, found);
    out = frame.bytes;
    return true;
  }
  // Which stream the miss goes on, if any; the one used longest ago gives way otherwise.
  uint64_t first = page, pages = 1;
  Stream* stream = &streams_[0];
  bool sequential = false;
  for (Stream& s : streams_) {
    if (s.next == page || (s.previous != UINT64_MAX && s.previous == page)) {
      stream = &s;
      sequential = true;
      break;
    }
    if (s.used < stream->used) stream = &s;
  }
  if (sequential && stream->next == page) {
    pages = std::min(run_pages_, count - page);
  } else if (sequential) {
    pages = std::min(run_pages_, page + 1);
    first = page + 1 - pages;
  }
  stream->next = first + pages;
  stream->previous = first == 0 ? UINT64_MAX : first - 1;
  stream->used = ++clock_;
  ++reads_;
  if (pages == 1) {
    // Straight into the frame.
    Frame& frame = Take(page);
    if (!ReadAt(source_.fd(), page * size, size, frame.bytes) || frame.bytes.size() != size) {
      where_.Erase(page);
      frame.page = UINT64_MAX;
      frame.referenced = false;
      return false;
    }
    Remember(page, where_.Find(page));
    out = frame.bytes;
    return true;
  }
  if (!ReadAt(source_.fd(), first * size, static_cast<std::size_t>(pages) * size, scratch_) ||
      scratch_.size() < (page - first + 1) * size)
    return false;
  // The pages around it first, unused so far, then the page asked for, so that the run cannot
  // push it out.
  for (uint64_t p = first; p < first + pages && (p - first + 1) * size <= scratch_.size(); ++p) {
    if (p == page || where_.Find(p) != SIZE_MAX) continue;
    const uint8_t* from = scratch_.data() + (p - first) * size;
    Frame& frame = Take(p);
    frame.referenced = false;
    frame.bytes.assign(from, from + size);
  }
  const uint8_t* from = scratch_.data() + (page - first) * size;
  Frame& frame = Take(page);
  frame.bytes.assign(from, from + size);
  Remember(page, where_.Find(page));
  out = frame.bytes;
  return true;
}

void PageCache::Remember(uint64_t page, std::size_t frame) {
  if (recent_[0].page == page) return;
  recent_[1] = recent_[0];
  recent_[0] = Recent{page, frame};
}

}  // namespace btrfile
