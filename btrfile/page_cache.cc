// Single pages in a clock cache: a page used since the hand last passed it gets another round.
// A miss that goes on from an earlier one, in either direction, reads a run of pages at once:
// a walk by a key that follows the physical order reads its data pages one after the other,
// its index pages as a second stream beside them.
#include "btrfile/page_cache.h"

#include <algorithm>
#include <cstring>

#include "btrfile/page_source.h"

namespace btrfile {
namespace {

constexpr uint64_t kRunBytes = 128 * 1024;

// `length` bytes at `offset` into `out` (resized to what the file holds there); false when the
// OS fails the read.
bool ReadAt(PageSource& source, uint64_t offset, std::size_t length, std::vector<uint8_t>& out) {
  out.resize(length);
  std::size_t got = 0;
  const bool read = source.ReadAt(offset, length, out.data(), got);
  out.resize(got);
  return read;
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
    frames_.back().bytes.reserve(source_.page_size());
  } else {
    for (;; hand_ = (hand_ + 1) % frames_.size()) {
      Frame& frame = frames_[hand_];
      if (!frame.referenced) break;
      frame.referenced = false;
    }
    index = hand_;
    hand_ = (hand_ + 1) % frames_.size();
    ++epoch_;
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
  return Prefix(page, source_.page_size(), out);
}

bool PageCache::Prefix(uint64_t page, std::size_t length, std::span<const uint8_t>& out) {
  const uint32_t size = source_.page_size();
  const uint64_t count = source_.page_count();
  if (size == 0 || page >= count) return false;
  length = std::clamp<std::size_t>(length, 1, size);
  if (const int held = Held(page, length, out); held >= 0) return held != 0;
  uint64_t first = page, pages = 1;
  PlanMiss(page, first, pages);
  return ReadMiss(page, length, first, pages, out);
}

int PageCache::Held(uint64_t page, std::size_t length, std::span<const uint8_t>& out) {
  const uint32_t size = source_.page_size();
  // The walk mostly asks again for one of the last two pages it had: no hashing for those.
  for (const Recent& r : recent_) {
    if (r.page == page && frames_[r.frame].bytes.size() >= length) {
      out = frames_[r.frame].bytes;
      return 1;
    }
  }
  if (const std::size_t found = where_.Find(page); found != SIZE_MAX) {
    Frame& frame = frames_[found];
    if (frame.bytes.size() < length) {
      // Held in part: the rest of it now, in place.
      ++reads_;
      if (!ReadAt(source_, page * size, size, frame.bytes) || frame.bytes.size() != size) {
        Forget(found);
        return 0;
      }
    }
    frame.referenced = true;
    Remember(page, found);
    out = frame.bytes;
    return 1;
  }
  return -1;
}

void PageCache::PlanMiss(uint64_t page, uint64_t& first, uint64_t& pages) {
  const uint64_t count = source_.page_count();
  // Which stream the miss goes on, if any; the one used longest ago gives way otherwise.
  Stream* stream = &streams_[0];
  int direction = 0;
  for (Stream& s : streams_) {
    if (s.next == page || (s.previous != UINT64_MAX && s.previous == page)) {
      stream = &s;
      direction = s.next == page ? 1 : -1;
      break;
    }
    if (s.used < stream->used) stream = &s;
  }
  stream->streak = direction != 0 && direction == stream->direction ? stream->streak + 1
                   : direction != 0                                 ? 1
                                                                    : 0;
  stream->direction = direction;
  // A run only from the second miss in a row that goes on: a record's data page and a variable
  // page of it next door are one such miss, and a run for each record would read 128 KiB.
  if (stream->streak >= 2) {
    if (direction > 0) {
      pages = std::min(run_pages_, count - page);
    } else {
      pages = std::min(run_pages_, page + 1);
      first = page + 1 - pages;
    }
  }
  stream->next = first + pages;
  stream->previous = first == 0 ? UINT64_MAX : first - 1;
  stream->used = ++clock_;
}

bool PageCache::ReadMiss(uint64_t page, std::size_t length, uint64_t first, uint64_t pages,
                         std::span<const uint8_t>& out) {
  const uint32_t size = source_.page_size();
  ++reads_;
  if (pages == 1) {
    // Straight into the frame, as much as was asked for.
    Frame& frame = Take(page);
    if (!ReadAt(source_, page * size, length, frame.bytes) || frame.bytes.size() != length) {
      Forget(where_.Find(page));
      return false;
    }
    Remember(page, where_.Find(page));
    out = frame.bytes;
    return true;
  }
  // The run straight into its frames, one system call: the pages around it first, unused so
  // far, then the page asked for, so that the run cannot push it out. Pages held already are
  // read over into a scratch page.
  scratch_.resize(size);
  std::vector<plat::ReadPart>& parts = parts_;
  std::vector<std::size_t>& taken = taken_;
  parts.assign(pages, plat::ReadPart{});
  taken.assign(pages, SIZE_MAX);
  for (uint64_t p = first; p < first + pages; ++p) {
    if (p == page) continue;
    parts[p - first] = plat::ReadPart{scratch_.data(), size};
    if (where_.Find(p) != SIZE_MAX) continue;
    Frame& frame = Take(p);
    frame.referenced = false;
    frame.bytes.resize(size);
    parts[p - first] = plat::ReadPart{frame.bytes.data(), size};
    taken[p - first] = where_.Find(p);
  }
  Frame& frame = Take(page);
  frame.bytes.resize(size);
  parts[page - first] = plat::ReadPart{frame.bytes.data(), size};
  taken[page - first] = where_.Find(page);
  // A small cache's clock can come round to a frame of this run again and hand it to a later
  // page of it: the earlier page then goes without, read over like a page held already.
  for (uint64_t i = 0; i < pages; ++i) {
    if (taken[i] != SIZE_MAX && frames_[taken[i]].page != first + i) {
      taken[i] = SIZE_MAX;
      parts[i] = plat::ReadPart{scratch_.data(), size};
    }
  }
  const std::size_t want = static_cast<std::size_t>(pages) * size;
  const int64_t got =
      plat::ReadPartsAt(source_.fd(), parts.data(), static_cast<int>(parts.size()), first * size);
  if (got < 0 || static_cast<std::size_t>(got) != want) {
    // Short or failed (the file shrank, or an OS error): none of the run is trusted. The page
    // asked for is read again alone: a file cut short costs the pages past its new end, not
    // those before it that a run happened to reach past it with.
    for (const std::size_t index : taken) Forget(index);
    return ReadMiss(page, length, page, 1, out);
  }
  Remember(page, taken[page - first]);
  out = frames_[taken[page - first]].bytes;
  return true;
}

bool PageCache::Slot(uint64_t page, std::size_t header, std::size_t at, std::size_t length,
                     std::span<const uint8_t>& out) {
  const uint32_t size = source_.page_size();
  const std::size_t end = at + length;
  if (!source_.mapped() || header > at || end > size || page >= source_.page_count())
    return Prefix(page, end, out);
  if (slot_page_.number == page && slot_page_.whole) {
    out = std::span<const uint8_t>(slot_page_.bytes.data(), end);
    return true;
  }
  if (const int held = Held(page, end, out); held >= 0) return held != 0;
  // A miss that goes on from the misses before it reads a run as Prefix does: one system call
  // for many pages costs less than the faults that map them in.
  uint64_t first = page, pages = 1;
  PlanMiss(page, first, pages);
  if (pages > 1) return ReadMiss(page, end, first, pages, out);
  slot_page_.bytes.resize(size);
  uint8_t* bytes = slot_page_.bytes.data();
  const uint64_t offset = page * size;
  std::size_t got = 0;
  ++reads_;
  // A second slot of the page in a row (records that follow the physical order, the first
  // pages of a run): the page is taken whole.
  slot_page_.whole = slot_page_.number == page;
  slot_page_.number = UINT64_MAX;
  const bool read = slot_page_.whole
                        ? source_.ReadAt(offset, size, bytes, got) && got == size
                        : source_.ReadWhole(offset, header, bytes, offset + at, length, bytes + at);
  if (!read) return false;
  slot_page_.number = page;
  out = std::span<const uint8_t>(bytes, end);
  return true;
}

void PageCache::FetchAhead(uint64_t page, std::size_t at, std::size_t length) {
  const uint32_t size = source_.page_size();
  if (page >= source_.page_count() || at >= size) return;
  const uint64_t offset = page * size;
  const std::size_t end = std::min<std::size_t>(at + length, size);
  source_.FetchAhead(offset, 1);
  source_.FetchAhead(offset + at, end - at);
}

void PageCache::Forget(std::size_t index) {
  if (index == SIZE_MAX) return;
  Frame& frame = frames_[index];
  ++epoch_;
  where_.Erase(frame.page);
  for (Recent& r : recent_)
    if (r.frame == index) r = Recent{};
  frame.page = UINT64_MAX;
  frame.referenced = false;
  frame.bytes.clear();
}

void PageCache::Remember(uint64_t page, std::size_t frame) {
  if (recent_[0].page == page) return;
  recent_[1] = recent_[0];
  recent_[0] = Recent{page, frame};
}

}  // namespace btrfile
