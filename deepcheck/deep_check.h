// The structure check of one data file, our addition behind --deep: every live record against
// every key's index (as multisets, by sums of hashes over buckets of record addresses, then
// the differing buckets narrowed to their exact records), the header's counts, and what every
// page is. It reads pages only, never a record through a get, and never writes.
//
// Findings are protocol lines in code page 1251, each beginning "! ", handed out one by one as
// they are found; the check keeps none of them, so its memory does not grow with the damage.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace btrfile {
class OpenFile;
}

namespace deepcheck {

struct Finding {
  std::string text;                 // the protocol line, "! " included
  std::optional<int32_t> key;       // key number
  std::optional<uint64_t> page;     // page number as the file names it (6.x logical)
  std::optional<int64_t> record;    // record number in physical order, from 1
  std::optional<uint64_t> address;  // record address
};

struct Hooks {
  // Asked now and then; true ends the check early.
  std::function<bool()> stopped;
  std::function<void(const Finding&)> found;
  // Bytes one narrowed look at differing records may keep (at least 64 records' worth); more
  // differences take more looks. Tests make it small.
  uint64_t narrow_bytes = uint64_t{16} << 20;
};

// Checks `file`. False when `stopped` ended it before its end.
bool CheckFile(btrfile::OpenFile& file, const Hooks& hooks);

}  // namespace deepcheck
