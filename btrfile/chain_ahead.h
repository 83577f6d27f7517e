// Runs ahead of an index walk along the duplicate chains it comes to next, so that the records
// of a chain are in the processor's cache before the walk reads them.
//
// A chain of linked duplicates is a pointer chase: each record holds the address of the next,
// so a walk along it waits out a whole memory latency (an address translation and a cache
// miss) at every record, and fetching ahead by the index entries, as the walk does for leaves,
// cannot help. The chains of the entries after the present one do not depend on it, and their
// heads lie in the leaf page: they are chased side by side, one step of each in turn with the
// link of each step's record asked for ahead, so that many misses are waited out at once.
// The records met are kept in a ring per chain (bounded, whatever the chains' lengths), and
// the records some places ahead of the walk are fetched from there.
//
// Only a hint. The walk reads and checks every record as before; nothing here is reported.
// What is chased is read out of the file's mapping under its guard and within its bounds: a
// link that leads nowhere sound ends the run ahead of that chain, a fault (the file cut short)
// ends all of it, and a walk that goes elsewhere than the rings say drops them. The chase
// starts only once the walk has stepped along a chain: keys whose chains hold one record each
// cost nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace btrfile {

struct FileLayout;
class PageCache;
class PageSource;
class PhysicalOrder;

class ChainAhead {
 public:
  // For a walk of `file` whose index entries are `entry_length` bytes with the chain's first
  // and last record at `pointers` into each, and whose records keep their previous and next
  // links at `link_offset` into their slots.
  ChainAhead(const FileLayout& layout, const PhysicalOrder& order, PageSource& source,
             PageCache& pages, std::size_t entry_length, std::size_t pointers,
             std::size_t link_offset);

  // The walk arrived, moving in `direction`, at entry `index` of the index page `page`
  // (physical `number`, `count` entries), at the record `address` of its chain. `leaf`: the
  // entries after it in the walk's order are the page's next ones.
  void Arrive(uint64_t number, std::span<const uint8_t> page, uint16_t count, uint16_t index,
              bool leaf, int direction, uint32_t address);
  // The walk stepped along its chain, moving in `direction`, to the record `address`.
  void Step(int direction, uint32_t address);

  // Steps of chases on this thread so far, and chases ended by a fault: for tests.
  static uint64_t StepsOnThisThread();
  static uint64_t FaultsOnThisThread();

  static constexpr std::size_t kLanes = 16;          // chains chased side by side
  static constexpr std::size_t kLaneRecords = 4096;  // records kept per chain: 512 KiB in all
  // Rounds that fill the lanes in one call of the walk; the rest waits for its next calls.
  // Filling 15 rings of 4096 at once took 60 ms, and a get that long keeps a stop waiting.
  static constexpr int kFillRoundsPerCall = 64;

 private:
  // A record met: its address as links name it, and its physical page.
  struct Hint {
    uint32_t address = 0;
    uint32_t physical = 0;
  };
  // The chase of one entry's chain. Its records are kept at positions [0, end) (the walk's own
  // chain: from where the walk is on), position p at ring slot p % kLaneRecords.
  struct Lane {
    bool active = false;    // holds a chain
    bool open = false;      // its chase goes on
    bool complete = false;  // its chase met the chain's end
    uint32_t end = 0;
    uint64_t link_at = 0;  // file offset of the link of its last record
  };

  Lane& lane(std::size_t k) { return lanes_[(first_ + k) % kLanes]; }
  Hint* ring(std::size_t k) { return rings_.data() + ((first_ + k) % kLanes) * kLaneRecords; }
  void Reset();
  // Lane `k` from the record `address`: false when the address names no record slot.
  bool Start(std::size_t k, uint32_t address);
  // Where the record `address` lies: its physical page and the file offset of its link.
  bool Locate(uint32_t address, uint32_t& physical, uint64_t& link_at) const;
  // Chases until the walk's own chain is known some records ahead, and with `all` every lane
  // as far as it goes, a bounded number of rounds per call (the next calls go on).
  void Pump(bool all);
  static void Chase(void* self, const uint8_t* bytes, uint64_t length);
  void Rounds(const uint8_t* bytes, uint64_t length);
  // One step of lane `k`'s chase.
  void Advance(std::size_t k, const uint8_t* bytes, uint64_t length);
  bool Eligible(std::size_t k);
  // The record `t` places ahead of the walk in its order, where the rings know it.
  bool At(std::size_t t, Hint& out);
  // Asks for the records 8 to 15 places ahead (1 to 15 after a reset) to be fetched.
  void FetchAhead();

  const FileLayout& layout_;
  const PhysicalOrder& order_;
  PageSource& source_;
  PageCache& pages_;
  const std::size_t entry_length_;
  const std::size_t pointers_;
  const std::size_t link_offset_;

  bool enabled_ = true;   // off after a fault
  bool engaged_ = false;  // the walk has stepped along a chain
  std::vector<Hint> rings_;
  std::array<Lane, kLanes> lanes_{};
  std::size_t first_ = 0;       // the lane of the walk's own chain
  uint32_t walked_ = 0;         // the walk's position in it
  uint64_t leaf_ = UINT64_MAX;  // the leaf of the lanes' entries (none: only lane 0)
  uint16_t index_ = 0;          // the entry of lane 0
  int direction_ = 1;
  bool all_ = false;      // the present Pump's `all`
  bool filling_ = false;  // lanes were refilled and are not yet chased as far as they go
  uint64_t met_ = 0;      // records the walk met since the last reset
  uint64_t fetched_ = UINT64_MAX;
};

}  // namespace btrfile
