// A walk by key in pieces: places inside a key's index where pieces of one walk begin and end,
// and what a piece's walk tells its caller so that the pieces can be put together as one walk.
//
// A place is an entry of the index, named by its path from the root: the index page at every
// level (physical page numbers) and, on each page, the child taken or, on the last page, the
// entry itself. A piece begins just after one place and ends with the entry at another (both
// in the walk's direction), so that consecutive pieces cover the walk's entries once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace btrfile {

struct IndexPlace {
  static constexpr std::size_t kMaxDepth = 32;
  std::size_t depth = 0;  // pages on the path
  std::array<uint64_t, kMaxDepth> pages{};
  std::array<uint16_t, kMaxDepth> indexes{};

  bool operator==(const IndexPlace& o) const;
};

// What the walk of one piece met, for the checks that span pieces: a walk in one go enters
// no index page twice, finds all its leaves at one depth and meets no more records than the
// file counts.
struct IndexPieceFacts {
  bool ended_at_place = false;  // it stopped at its last place (not at an end of the index)
  std::size_t leaf_depth = 0;   // 0: no leaf entered
  uint32_t record_limit = 0;    // the records a walk may meet at most
  std::vector<uint64_t> pages;  // entered after its first place, in order
};

}  // namespace btrfile
