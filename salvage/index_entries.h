// One key's index entries in key order, for salvage: the walk reads index pages only and goes
// on past what it cannot read. A page it cannot enter (outside the file, not an index page of
// the key, a count that cannot be, met before, too deep) costs the entries under it and is
// reported; the walk carries on with the page's neighbours. It checks no order and reads no
// record: the caller checks each record it reads against the entry's key.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "btrfile/key_spec.h"

namespace btrfile {
class OpenFile;
}

namespace salvage {

struct IndexEntry {
  std::span<const uint8_t> key;  // valid during the call only
  uint32_t first = 0;            // record pointer; for linked duplicates the chain's first
  uint32_t last = 0;             // the chain's last record (= first without a chain)
};

class IndexEntries {
 public:
  // The longest key value a walk takes.
  static constexpr std::size_t kMaxKey = 255;

  IndexEntries(btrfile::OpenFile& file, std::size_t key);

  // Whether the key's definition describes entries this walk can read, and whether the key has
  // any index at all (a root).
  bool readable() const { return readable_; }
  bool has_index() const { return has_root_; }
  bool linked() const { return linked_; }
  std::size_t key_length() const { return key_length_; }

  // Calls `entry` for every entry reached, in key order, and `damaged` with the page number (as
  // references name it) of every page that cannot be entered.
  void Walk(const std::function<void(const IndexEntry&)>& entry,
            const std::function<void(uint32_t page)>& damaged);

 private:
  static constexpr std::size_t kMaxDepth = 32;

  struct Frame {
    uint64_t physical = 0;
    uint16_t count = 0;
    uint16_t next = 0;  // interior: the child to enter next; its entry follows its subtree
    bool leaf = false;
    bool child_done = false;  // the subtree before entry `next` has been walked
  };

  // Checks page `number` and pushes it: false when it cannot be entered.
  bool Enter(uint32_t number, std::vector<Frame>& path, std::vector<uint64_t>& entered);
  // The child reference at `at`: false when there is none.
  bool Child(std::span<const uint8_t> page, std::size_t at, uint32_t& number) const;
  void Emit(std::span<const uint8_t> page, uint16_t index,
            const std::function<void(const IndexEntry&)>& entry) const;

  btrfile::OpenFile& file_;
  std::size_t key_number_;
  bool readable_ = false;
  bool has_root_ = false;
  bool linked_ = false;
  uint32_t root_ = 0;
  std::size_t key_length_ = 0;
  std::size_t entry_length_ = 0;
};

}  // namespace salvage
