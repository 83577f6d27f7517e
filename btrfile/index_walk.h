// Walks one key's index in the file: from the root its key definition names, down the B-tree
// of index pages (whose interior entries are records too), entry by entry in index order,
// each entry leading to its record, and for linked duplicates along the chain that the record
// slots keep from the entry's first record to its last.
//
// Every step checks what it reads: the pages it enters (reached from this key, of this key,
// a count of entries that fits, a leaf or interior page throughout, at the depth of the other
// leaves, met once in a walk in one direction), the order of the entries for the key's
// collation, the record each pointer leads to (a live slot whose key equals the entry's by
// type) and the duplicate chain (its ends, links that agree both ways, members of the entry's
// key). What fails is status 2 at the step that needs it; the position stays where it was.
// Nothing per record is kept: the path from the root, the key of the entry the position is
// at, and a bit per page entered in the present direction (kept in chunks made as pages in
// them are entered, so that a long sparse file costs what its index pages do, not its length).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "btrfile/chain_ahead.h"
#include "btrfile/index_range.h"
#include "btrfile/key_compare.h"
#include "btrfile/key_spec.h"

namespace btrfile {

class OpenFile;
class PageCache;

class IndexWalk {
 public:
  // Returned by First and Last when the key names no root page at all; then the file carries
  // no index of this key.
  static constexpr int16_t kNoIndex = -1;

  IndexWalk(OpenFile& file, PageCache& pages, std::size_t key);

  // The address of the record at the first, last, next or previous place of the key's order:
  // 0 with `address` set; 9 past an end (a Next past the last place and then a Previous come
  // back to the last one); 2 at damage, the position as it was. Next and Previous need a
  // position from First or Last.
  int16_t First(RecordAddress& address) { return Start(1, address); }
  int16_t Last(RecordAddress& address) { return Start(-1, address); }
  int16_t Next(RecordAddress& address) { return Move(1, address); }
  int16_t Previous(RecordAddress& address) { return Move(-1, address); }
  // Back to the position before the last First, Last, Next or Previous: for a caller that could
  // not read the record it led to.
  void Undo() { Copy(cursor_, before_); }

  // The fixed part of the record the last First, Last, Next or Previous led to, valid until
  // the next call; empty after a failed one.
  std::span<const uint8_t> record() const { return record_; }

  // Pages entered, for tests and benchmarks.
  uint64_t pages_entered() const { return pages_entered_; }

  // A walk in pieces (index_range.cc). Plan: up to `pieces` - 1 places, in index order, that
  // cut the index into pieces of about equal numbers of entries; false when the index is too
  // small or its upper pages cannot be read (then it is walked in one piece).
  bool Plan(unsigned pieces, std::vector<IndexPlace>& places);
  // Like First or Last, but from the entry after `after` in `direction` (the record there),
  // with every check the walk makes from there on as a walk that came along would.
  int16_t StartAfter(int direction, const IndexPlace& after, RecordAddress& address);
  // From now on a step that would leave the entry at `last` (null: none) ends the walk (9).
  void EndAt(const IndexPlace* last) {
    end_at_ = last;
    ended_at_place_ = false;
  }
  // The index pages entered after the place a piece begins at are added to `pages` (null:
  // none).
  void LogEntered(std::vector<uint64_t>* pages) { entered_log_ = pages; }
  bool ended_at_place() const { return ended_at_place_; }
  std::size_t leaf_depth() const { return cursor_.leaf_depth; }

 private:
  static constexpr std::size_t kMaxDepth = 32;
  static constexpr std::size_t kMaxKey = 255;

  // An index page on the path: the entry (top frame) or the child (frames above it) there.
  struct Frame {
    uint64_t physical = 0;
    uint32_t number = 0;  // as references name it: 6.x logical, 5.x physical
    uint16_t count = 0;
    uint16_t index = 0;
    bool leaf = false;
  };
  enum class Where : uint8_t { kNowhere, kBefore, kAt, kAfter };
  struct Cursor {
    std::array<Frame, kMaxDepth> path;
    std::size_t depth = 0;       // frames in use
    std::size_t leaf_depth = 0;  // frames from the root to a leaf, set by the first descent
    Where where = Where::kNowhere;
    int direction = 0;
    uint64_t met = 0;  // records met since the walk took its direction
    // The entry at the top of the path: its key and, for linked duplicates, its chain.
    std::array<uint8_t, kMaxKey> key{};
    RecordAddress first = 0, last = 0, current = 0;
    uint32_t previous = 0, next = 0;  // the chain pointers of the current record
  };

  int16_t Start(int direction, RecordAddress& address);
  // The root page's number as the key definition names it: 0, kNoIndex or 2.
  int16_t Root(uint32_t& number) const;
  // Whether `c` is at the entry `place`.
  static bool AtPlace(const Cursor& c, const IndexPlace& place);
  int16_t Move(int direction, RecordAddress& address);
  // Move's step on `c`, which it may leave half moved unless it returns 0 (or 9 off an end).
  int16_t Step(Cursor& c, int direction, RecordAddress& address);
  void Copy(Cursor& to, const Cursor& from) const;
  // Whether the key definition describes entries this walk can read; fills the layout below.
  int16_t CheckDefinition();
  // Pushes the page `number` onto the path and checks it.
  int16_t Enter(Cursor& c, uint32_t number);
  // Enters the child that the top frame's index names.
  int16_t EnterChild(Cursor& c);
  // From the page just entered down to a leaf, along the first (direction > 0) or last children.
  int16_t Descend(Cursor& c, int direction);
  // The entry at the top of the path, met moving in `direction`: order, record and chain.
  int16_t Arrive(Cursor& c, int direction, bool first_of_run);
  // The next or previous entry in index order: 0, 9 when there is none (path unchanged).
  int16_t StepEntry(Cursor& c, int direction);
  // Along the duplicate chain of the present entry: 0, 9 at the chain's end.
  int16_t StepChain(Cursor& c, int direction);
  // The page of frame `f`.
  bool PageOf(const Frame& f, std::span<const uint8_t>& bytes);
  // The child reference at `at` in a page: false when it names none.
  bool Child(std::span<const uint8_t> page, std::size_t at, uint32_t& number) const;
  // The live record at `address`, whose key must equal `key` by type; its chain pointers when
  // the key keeps a chain.
  int16_t Record(RecordAddress address, const uint8_t* key, uint32_t& previous, uint32_t& next);
  // Asks for the slots of the records of entries `from` to `to` of leaf `top` (clipped to its
  // entries) to be fetched ahead, so that the latency of their pages overlaps the work on the
  // records before them: a key that does not follow the physical order meets a new page at
  // almost every record.
  void FetchAhead(const Frame& top, std::span<const uint8_t> page, int from, int to);
  // The chase ahead along duplicate chains, made at the first need where the file is mapped.
  ChainAhead* Ahead();
  // The raw slot of the used slot at `address`: 0 or 2.
  int16_t SlotOf(RecordAddress address, std::span<const uint8_t>& slot);
  void Forget();  // the pages entered so far

  // The pages entered in the present direction: a bitmap in chunks of 4096 pages, each made
  // when a page in it is first entered and kept (cleared) for the next direction. Insert may
  // throw std::bad_alloc.
  class EnteredPages {
   public:
    bool Contains(uint64_t page) const;
    void Insert(uint64_t page);
    void Clear();

   private:
    static constexpr uint64_t kChunkPages = 4096;
    using Chunk = std::array<uint64_t, kChunkPages / 64>;
    std::unordered_map<uint64_t, std::unique_ptr<Chunk>> chunks_;
  };

  OpenFile& file_;
  PageCache& pages_;
  std::size_t key_number_;
  const KeyDefinition& key_;
  KeyComparator comparator_;
  bool linked_ = false;     // linked duplicates: two pointers per entry and a chain
  bool repeating_ = false;  // equal keys in entries of their own
  std::size_t key_length_ = 0;
  std::size_t entry_length_ = 0;
  int16_t definition_ = 1;  // 1: not checked yet
  Cursor cursor_;
  Cursor before_;
  EnteredPages entered_;
  std::array<uint8_t, kMaxKey> scratch_{};
  uint64_t pages_entered_ = 0;
  std::span<const uint8_t> record_;
  uint64_t fetched_ = UINT64_MAX;  // the page FetchAhead asked for last
  std::unique_ptr<ChainAhead> ahead_;
  bool ahead_tried_ = false;
  const IndexPlace* end_at_ = nullptr;
  std::vector<uint64_t>* entered_log_ = nullptr;
  bool ended_at_place_ = false;
};

}  // namespace btrfile
