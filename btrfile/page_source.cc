// Page reads through a bounded cache of chunks read with pread.
#include "btrfile/page_source.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>

#include "btrfile/page_cache.h"
#include "platform/files.h"
#include "platform/mapped_file.h"

namespace btrfile {
namespace {

constexpr uint64_t kBlockBytes = 32 * 1024;       // unit of a random read
constexpr uint64_t kReadAheadBytes = 128 * 1024;  // unit of a sequential read
constexpr std::size_t kPassChunksKept = 2;
constexpr std::size_t kCacheLimitBytes = 4 * 1024 * 1024;
constexpr std::align_val_t kBufferAlignment{4096};
// Single pages kept for reads that jump about: the path of an index walk, the pages around it
// and the data pages of the records it led to.
constexpr std::size_t kSinglePagesBytes = 8 * 1024 * 1024;

std::atomic<std::size_t> chunk_limit_bytes{kCacheLimitBytes};
std::atomic<std::size_t> single_pages_bytes{kSinglePagesBytes};

// pread until `length` bytes or the end of the file; false on an OS error.
bool PreadFully(int fd, uint64_t offset, std::size_t length, uint8_t* out, std::size_t& got) {
  got = 0;
  while (got < length) {
    const int64_t n = plat::ReadAt(fd, out + got, length - got, offset + got);
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void PageSource::AlignedFree::operator()(uint8_t* p) const {
  ::operator delete[](p, kBufferAlignment);
}

PageSource::Buffer PageSource::NewBuffer(std::size_t bytes) {
  return Buffer(static_cast<uint8_t*>(::operator new[](bytes, kBufferAlignment)));
}

PageSource::PageSource(int fd, uint64_t file_size)
    : fd_(fd), file_size_(file_size), chunk_limit_(chunk_limit_bytes.load()) {}

void PageSource::SetCacheLimitsForTesting(std::size_t chunk_bytes, std::size_t single_page_bytes) {
  chunk_limit_bytes = chunk_bytes > 0 ? chunk_bytes : kCacheLimitBytes;
  single_pages_bytes = single_page_bytes > 0 ? single_page_bytes : kSinglePagesBytes;
}

PageSource::~PageSource() {
  single_pages_.reset();
  mapping_.reset();
  if (fd_ >= 0) plat::CloseFile(fd_);
}

uint64_t PageSource::epoch() const {
  // Both only grow, so their sum moves whenever either lets go of a page.
  return epoch_ + (single_pages_ ? single_pages_->epoch() : 0);
}

bool PageSource::ReadRaw(uint64_t offset, std::size_t length, std::vector<uint8_t>& out) {
  out.assign(length, 0);
  std::size_t got = 0;
  if (!PreadFully(fd_, offset, length, out.data(), got)) return false;
  out.resize(got);
  return true;
}

bool PageSource::mapped() {
  if (unmapped_reads_ > 0) return false;
  if (!mapping_tried_) {
    mapping_tried_ = true;
    mapping_ = plat::MappedFile::Shared(fd_, file_size_);
  }
  return mapping_ != nullptr;
}

bool PageSource::ReadAt(uint64_t offset, std::size_t length, uint8_t* out, std::size_t& got) {
  // The mapping holds the file as it was when it was made; a fault means the file has been cut
  // short since, and pread then says what it holds now.
  if (mapped() && mapping_->CopyOut(offset, length, out)) {
    ++mapped_reads_;
    got = length;
    return true;
  }
  return PreadFully(fd_, offset, length, out, got);
}

bool PageSource::ReadWhole(uint64_t offset, std::size_t length, uint8_t* out, uint64_t offset2,
                           std::size_t length2, uint8_t* out2) {
  if (mapped() && mapping_->CopyOut(offset, length, out, offset2, length2, out2)) {
    ++mapped_reads_;
    return true;
  }
  std::size_t got = 0, got2 = 0;
  return PreadFully(fd_, offset, length, out, got) && got == length &&
         PreadFully(fd_, offset2, length2, out2, got2) && got2 == length2;
}

bool PageSource::VisitMapping(void (*visit)(void*, const uint8_t*, uint64_t), void* context) {
  return mapped() && mapping_->Visit(visit, context);
}

void PageSource::FetchAhead(uint64_t offset, std::size_t length) const {
  if (mapping_) mapping_->FetchAhead(offset, length);
}

void PageSource::SetPageSize(uint32_t page_size) {
  page_size_ = page_size;
  pages_per_block_ = std::max<uint64_t>(1, kBlockBytes / page_size);
  blocks_per_read_ahead_ = std::max<uint64_t>(1, kReadAheadBytes / (pages_per_block_ * page_size));
  single_pages_ = std::make_unique<PageCache>(*this, single_pages_bytes.load());
}

bool PageSource::FromChunk(uint64_t page, std::span<const uint8_t>& out) {
  if (chunks_.empty()) return false;
  Chunk* chunk = last_;
  if (chunk == nullptr || page < chunk->first_page || page >= chunk->first_page + chunk->pages) {
    const auto found = by_block_.find(page / pages_per_block_);
    if (found == by_block_.end() || page < found->second->first_page ||
        page >= found->second->first_page + found->second->pages)
      return false;
    chunk = found->second;
  }
  out = std::span<const uint8_t>(chunk->bytes.get() + (page - chunk->first_page) * page_size_,
                                 page_size_);
  return true;
}

bool PageSource::Page(uint64_t page, std::span<const uint8_t>& out) {
  if (page_size_ == 0 || page >= page_count()) return false;
  if (random_reads_ > 0) return FromChunk(page, out) || single_pages_->Page(page, out);
  Chunk* chunk = last_;
  if (chunk == nullptr || page < chunk->first_page || page >= chunk->first_page + chunk->pages) {
    const uint64_t block = page / pages_per_block_;
    const auto found = by_block_.find(block);
    if (found != by_block_.end() && page >= found->second->first_page &&
        page < found->second->first_page + found->second->pages) {
      chunk = found->second;
    } else {
      // Reading on from the last miss in either direction is a pass: read ahead.
      uint64_t first = block, count = 1;
      bool ahead = true;
      if (last_miss_block_ != UINT64_MAX && block == last_miss_block_ + 1 &&
          last_miss_direction_ >= 0) {
        count = blocks_per_read_ahead_;
        last_miss_direction_ = 1;
      } else if (last_miss_block_ != UINT64_MAX && block + 1 == last_miss_block_ &&
                 last_miss_direction_ <= 0) {
        count = std::min(blocks_per_read_ahead_, block + 1);
        first = block + 1 - count;
        last_miss_direction_ = -1;
      } else {
        last_miss_direction_ = 0;
        ahead = false;
      }
      if (!Load(first, count, ahead, chunk)) return false;
      last_miss_block_ = last_miss_direction_ < 0 ? first : first + count - 1;
      if (page < chunk->first_page || page >= chunk->first_page + chunk->pages) return false;
    }
    chunk->last_use = ++clock_;
    last_ = chunk;
  }
  out = std::span<const uint8_t>(chunk->bytes.get() + (page - chunk->first_page) * page_size_,
                                 page_size_);
  return true;
}

bool PageSource::Load(uint64_t first_block, uint64_t blocks, bool ahead, Chunk*& out) {
  const uint64_t offset = first_block * pages_per_block_ * page_size_;
  if (offset >= file_size_) return false;
  const std::size_t length = static_cast<std::size_t>(
      std::min<uint64_t>(blocks * pages_per_block_ * page_size_, file_size_ - offset));
  if (ahead) EvictPassedChunks();
  Evict(length);
  auto chunk = std::make_unique<Chunk>();
  if (spare_ && spare_capacity_ >= length) {
    chunk->bytes = std::move(spare_);
    chunk->capacity = spare_capacity_;
    spare_capacity_ = 0;
  } else {
    chunk->bytes = NewBuffer(length);
    chunk->capacity = length;
  }
  std::size_t got = 0;
  // Once this reader has copied about as many pages out of the mapping as the file has (a pass
  // by a key in an order of its own, before the physical pass of --order all), the mapping
  // holds most of the file's pages mapped in, and a chunk copied out of it costs a fifth of a
  // pread of it (measured: 20 against 100 ms for 670 MB). Before that, each page copied out
  // would first be faulted in, which costs more than the pread. A fault (the file cut short
  // since) leaves the chunk to pread, which reads what the file holds now.
  if (mapping_ && unmapped_reads_ == 0 && mapped_reads_ >= page_count() &&
      mapping_->CopyOut(offset, length, chunk->bytes.get())) {
    got = length;
  } else if (!PreadFully(fd_, offset, length, chunk->bytes.get(), got)) {
    return false;
  }
  chunk->size = got;
  chunk->ahead = ahead;
  chunk->first_block = first_block;
  chunk->blocks = blocks;
  chunk->first_page = first_block * pages_per_block_;
  chunk->pages = got / page_size_;
  cached_bytes_ += chunk->capacity;
  for (uint64_t b = first_block; b < first_block + blocks; ++b) by_block_[b] = chunk.get();
  out = chunk.get();
  chunks_.push_back(std::move(chunk));
  return true;
}

void PageSource::Evict(std::size_t bytes_needed) {
  while (!chunks_.empty() && cached_bytes_ + bytes_needed > chunk_limit_) {
    Drop(std::min_element(chunks_.begin(), chunks_.end(),
                          [](const auto& a, const auto& b) { return a->last_use < b->last_use; }));
  }
}

void PageSource::EvictPassedChunks() {
  for (;;) {
    std::size_t held = 0;
    auto oldest = chunks_.end();
    for (auto it = chunks_.begin(); it != chunks_.end(); ++it) {
      if (!(*it)->ahead) continue;
      ++held;
      if (oldest == chunks_.end() || (*it)->last_use < (*oldest)->last_use) oldest = it;
    }
    // One more comes in now.
    if (held < kPassChunksKept) return;
    Drop(oldest);
  }
}

void PageSource::Drop(std::vector<std::unique_ptr<Chunk>>::iterator victim_at) {
  Chunk* victim = victim_at->get();
  ++epoch_;
  for (uint64_t b = victim->first_block; b < victim->first_block + victim->blocks; ++b) {
    const auto it = by_block_.find(b);
    if (it != by_block_.end() && it->second == victim) by_block_.erase(it);
  }
  if (last_ == victim) last_ = nullptr;
  cached_bytes_ -= victim->capacity;
  if (victim->capacity > spare_capacity_) {
    spare_ = std::move(victim->bytes);
    spare_capacity_ = victim->capacity;
  }
  chunks_.erase(victim_at);
}

}  // namespace btrfile
