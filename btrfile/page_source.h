// Reads the pages of one data file into small bounded caches.
//
// Sequential reading (forwards or backwards) is detected and read with pread in chunks of
// 128 KiB, so that a physical pass costs one system call per 128 KiB; a pass keeps two of them
// and reuses their buffers, which stay in the processor's cache. Mapping the file for it would
// not make it cheaper: each page would be faulted in before it is copied. Only where passes by
// key of the same reader have mapped the file's pages in already are chunks copied out of the
// mapping instead.
//
// Reads that jump about the file (a get by key, a record read by its address) go instead to a
// cache of single pages (page_cache.h) while a RandomReads lives: a chunk for each of them
// would read 32 KiB for the one page they need. Pages a chunk of a pass still holds are
// served from it. The single pages are copied out of a read-only mapping of the file, taken at
// the first of them (plat::MappedFile): a pread per page costs the kernel's lookup of that page
// on every call, a copy out of the mapping only on the first touch of each page. The mapping is
// the one every reader of the file shares, so that passes read side by side touch each page
// once. Where the file cannot be mapped, they are read with pread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace plat {
class MappedFile;
}

namespace btrfile {

class PageCache;

class PageSource {
 public:
  // Takes ownership of the open descriptor `fd` of a regular file of `file_size` bytes.
  PageSource(int fd, uint64_t file_size);
  ~PageSource();
  PageSource(const PageSource&) = delete;
  PageSource& operator=(const PageSource&) = delete;

  uint64_t file_size() const { return file_size_; }
  // The descriptor, for readers that keep pages of their own (page_cache.h).
  int fd() const { return fd_; }

  // Reads up to `length` bytes at `offset` without the cache; `out` gets what the file holds.
  // Returns false when the OS fails the read.
  bool ReadRaw(uint64_t offset, std::size_t length, std::vector<uint8_t>& out);
  // Reads up to `length` bytes at `offset` into `out` for the single pages: out of the mapping
  // when it holds them all, else (or when the file no longer holds them there) with pread.
  // `got` tells how many the file held; false when the OS fails the read.
  bool ReadAt(uint64_t offset, std::size_t length, uint8_t* out, std::size_t& got);
  // Two reads as ReadAt makes them, the second of `length2` bytes at `offset2` into `out2`, out
  // of the mapping in one guarded copy: true only when the file held both whole.
  bool ReadWhole(uint64_t offset, std::size_t length, uint8_t* out, uint64_t offset2,
                 std::size_t length2, uint8_t* out2);
  // Whether ReadAt copies out of a mapping; the first call tries to make it. False while an
  // UnmappedReads lives.
  bool mapped();
  // Runs `visit(context, bytes, length)` over the bytes of the mapping under its guard
  // (plat::MappedFile::Visit): false when there is no mapping or a read of it faulted.
  bool VisitMapping(void (*visit)(void* context, const uint8_t* bytes, uint64_t length),
                    void* context);
  // Asks the processor to bring bytes [offset, offset + length) of the mapping (their cache
  // lines) into its cache, where there is a mapping that holds them.
  void FetchAhead(uint64_t offset, std::size_t length) const;

  // Sets the page size; must be called once before Page.
  void SetPageSize(uint32_t page_size);
  uint32_t page_size() const { return page_size_; }
  uint64_t page_count() const { return page_size_ == 0 ? 0 : file_size_ / page_size_; }

  // The bytes of physical page `page`. False when the page lies (even partly) outside the file
  // or cannot be read. The span stays valid until the next call of Page, and beyond it for as
  // long as epoch() stays the same.
  bool Page(uint64_t page, std::span<const uint8_t>& out);
  // Moves on whenever a cache lets go of bytes it handed out.
  uint64_t epoch() const;
  // Bytes of the chunk buffers held now.
  std::size_t cached_bytes() const { return cached_bytes_; }

  // The cache of single pages, for the index walk; made by SetPageSize.
  PageCache& single_pages() { return *single_pages_; }

  // How many bytes the caches of the sources made from now on may hold: tests and the fuzzers
  // make them small, so that pages and chunks are let go of at once. 0 keeps the default.
  static void SetCacheLimitsForTesting(std::size_t chunk_bytes, std::size_t single_page_bytes);

  // While one lives, Page reads single pages through single_pages(), not chunks.
  class RandomReads {
   public:
    explicit RandomReads(PageSource& source) : source_(source) { ++source_.random_reads_; }
    ~RandomReads() { --source_.random_reads_; }
    RandomReads(const RandomReads&) = delete;
    RandomReads& operator=(const RandomReads&) = delete;

   private:
    PageSource& source_;
  };

  // While one lives, nothing is read out of the mapping (mapped() is false): pages are read
  // with pread, so that the pages read do not stay mapped in. For a reader that goes once over
  // much of a large file at random (the structure check's fragment chains): out of the mapping,
  // every page it touched would stay resident with the process until the file is closed, the
  // whole file for a large variable-length one.
  class UnmappedReads {
   public:
    explicit UnmappedReads(PageSource& source) : source_(source) { ++source_.unmapped_reads_; }
    ~UnmappedReads() { --source_.unmapped_reads_; }
    UnmappedReads(const UnmappedReads&) = delete;
    UnmappedReads& operator=(const UnmappedReads&) = delete;

   private:
    PageSource& source_;
  };

 private:
  // Chunk buffers start on a page boundary: the kernel copies into a destination that is not
  // cache-line aligned several times slower, and a pass is mostly that copy.
  struct AlignedFree {
    void operator()(uint8_t* p) const;
  };
  using Buffer = std::unique_ptr<uint8_t[], AlignedFree>;
  static Buffer NewBuffer(std::size_t bytes);

  struct Chunk {
    uint64_t first_block = 0;
    uint64_t blocks = 0;  // blocks registered in by_block_
    uint64_t first_page = 0;
    uint64_t pages = 0;  // whole pages held
    uint64_t last_use = 0;
    bool ahead = false;    // read ahead by a pass
    std::size_t size = 0;  // bytes read into `bytes`
    std::size_t capacity = 0;
    Buffer bytes;
  };

  bool Load(uint64_t first_block, uint64_t blocks, bool ahead, Chunk*& out);
  void Evict(std::size_t bytes_needed);
  // A pass keeps the chunk it reads in and the one before it; older chunks of the pass go
  // first, so that its reads cycle through two buffers that stay in the processor's cache
  // instead of through the whole cache.
  void EvictPassedChunks();
  void Drop(std::vector<std::unique_ptr<Chunk>>::iterator victim);

  // A page of a chunk held now: true with `out` set.
  bool FromChunk(uint64_t page, std::span<const uint8_t>& out);

  int fd_;
  uint64_t file_size_;
  uint32_t page_size_ = 0;
  uint64_t pages_per_block_ = 1;
  uint64_t blocks_per_read_ahead_ = 1;
  uint64_t clock_ = 0;
  uint64_t epoch_ = 0;
  std::size_t cached_bytes_ = 0;
  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::unordered_map<uint64_t, Chunk*> by_block_;  // block number -> chunk holding it
  Chunk* last_ = nullptr;
  // The buffer of the last evicted chunk, reused by the next load: a pass reads hundreds of
  // chunks, and a fresh buffer each time costs an allocation and page faults.
  Buffer spare_;
  std::size_t spare_capacity_ = 0;
  // The block read by the last miss and its direction, to recognise sequential reading.
  uint64_t last_miss_block_ = UINT64_MAX;
  int last_miss_direction_ = 0;
  std::unique_ptr<PageCache> single_pages_;
  int random_reads_ = 0;    // RandomReads alive
  int unmapped_reads_ = 0;  // UnmappedReads alive
  const std::size_t chunk_limit_;
  // Shared with every other reader of the file (plat::MappedFile::Shared).
  std::shared_ptr<const plat::MappedFile> mapping_;
  uint64_t mapped_reads_ = 0;  // reads of single pages out of the mapping
  bool mapping_tried_ = false;
};

}  // namespace btrfile
