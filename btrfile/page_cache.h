// A bounded cache of single pages read by page number, for reads that jump about the file:
// the index walk takes one page at a time and comes back to the pages of its path.
//
// Apart from the page source's cache of large chunks, which serves sequential passes: a walk
// by key would otherwise read a whole chunk for every page it needs.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "btrfile/page_source.h"

namespace btrfile {

class PageCache {
 public:
  // Holds at most `limit_bytes` of pages of `source` (at least one page).
  PageCache(PageSource& source, std::size_t limit_bytes);

  // The bytes of physical page `page`: false when it lies (even partly) outside the file or
  // cannot be read. Valid until the next call.
  bool Page(uint64_t page, std::span<const uint8_t>& out);
  // At least the first `length` bytes of page `page` (the whole page when the cache holds it):
  // a record read by key needs the page's header and its slot, and reading no further saves
  // the copy of the rest from the OS on every page it misses.
  bool Prefix(uint64_t page, std::size_t length, std::span<const uint8_t>& out);

  // The page's first `header` bytes and bytes [at, at + length) at their places in `out`,
  // which spans the page up to at + length; the bytes between them may be anything. Out of a
  // mapping only these two parts are copied (a record read by key needs no more of a page it
  // mostly meets once), into a page of its own that is valid until the next call of Slot;
  // otherwise as Prefix.
  bool Slot(uint64_t page, std::size_t header, std::size_t at, std::size_t length,
            std::span<const uint8_t>& out);

  // Whether FetchAhead does anything: only out of a mapping.
  bool fetches_ahead() { return source_.mapped(); }
  // Asks the processor to bring the header of page `page` and its bytes [at, at + length) into
  // its cache; reads nothing and fails nothing.
  void FetchAhead(uint64_t page, std::size_t at, std::size_t length);

  // Pages read from the file so far, for tests and benchmarks.
  uint64_t reads() const { return reads_; }
  // Moves on whenever a frame is given to another page, so that bytes handed out earlier may
  // have changed.
  uint64_t epoch() const { return epoch_; }

 private:
  struct Frame {
    uint64_t page = UINT64_MAX;
    bool referenced = false;
    // The page or the first part of it; room for the whole page is reserved, so that filling
    // in the rest moves nothing that was handed out.
    std::vector<uint8_t> bytes;
  };
  // Where a run of misses goes on: the page after it, and the one before it; how many misses
  // in a row went on from the one before in the same direction.
  struct Stream {
    uint64_t next = UINT64_MAX;
    uint64_t previous = UINT64_MAX;
    uint64_t used = 0;
    int direction = 0;
    uint32_t streak = 0;
  };

  // One of the last two pages handed out, and its frame.
  struct Recent {
    uint64_t page = UINT64_MAX;
    std::size_t frame = SIZE_MAX;
  };

  // Page -> frame, open addressing with linear probing, never more than half full: a walk
  // by an unrelated key misses on almost every data page, and a node map allocates for each.
  class Table {
   public:
    explicit Table(std::size_t entries);
    std::size_t Find(uint64_t page) const;  // SIZE_MAX when absent
    void Insert(uint64_t page, std::size_t frame);
    void Erase(uint64_t page);

   private:
    struct Cell {
      uint64_t page = UINT64_MAX;  // UINT64_MAX: empty
      std::size_t frame = 0;
    };
    std::size_t Home(uint64_t page) const {
      return static_cast<std::size_t>((page * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    std::vector<Cell> cells_;
    unsigned shift_ = 63;
    std::size_t mask_ = 1;
  };

  // Whether page `page` is held with at least `length` bytes: 1 with `out` set, 0 when the rest
  // of a page held in part could not be read, -1 when it is not held.
  int Held(uint64_t page, std::size_t length, std::span<const uint8_t>& out);
  // The pages a miss of `page` reads: the run it goes on, or the page alone.
  void PlanMiss(uint64_t page, uint64_t& first, uint64_t& pages);
  // Reads pages [first, first + pages) into frames, of `page` at least `length` bytes, and
  // sets `out` to those of `page`.
  bool ReadMiss(uint64_t page, std::size_t length, uint64_t first, uint64_t pages,
                std::span<const uint8_t>& out);
  // A frame for `page`, taken from the page the clock lets go of when the cache is full.
  Frame& Take(uint64_t page);
  void Remember(uint64_t page, std::size_t frame);
  // Frame `index` holds no page any more (a read into it failed).
  void Forget(std::size_t index);

  PageSource& source_;
  std::size_t max_frames_;
  uint64_t run_pages_;  // pages read at once by a miss that goes on from an earlier one
  Stream streams_[2];
  Recent recent_[2];
  uint64_t clock_ = 0;
  std::vector<uint8_t> scratch_;
  // The page of the last Slot: its parts Slot copied, or all of it.
  struct SlotPage {
    uint64_t number = UINT64_MAX;
    bool whole = false;
    std::vector<uint8_t> bytes;
  };
  SlotPage slot_page_;
  // The parts of a run's read and the frames they fill, kept to be reused.
  std::vector<iovec> parts_;
  std::vector<std::size_t> taken_;
  std::vector<Frame> frames_;
  Table where_;
  std::size_t hand_ = 0;  // next frame the clock looks at
  uint64_t reads_ = 0;
  uint64_t epoch_ = 0;
};

}  // namespace btrfile
