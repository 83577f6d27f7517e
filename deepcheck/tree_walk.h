// One key's index pages walked in tree order, without reading a record: each page checked as
// the walk of gets by key checks it (btrfile/index_page.h), the depth of every leaf, pages met
// twice, and the order of the entries; each entry handed to the caller.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "btrfile/key_compare.h"
#include "deepcheck/page_bits.h"

namespace btrfile {
class OpenFile;
}

namespace deepcheck {

struct TreeEntry {
  const uint8_t* key = nullptr;  // the key bytes, valid during the visit
  uint32_t first = 0;            // record pointer; for linked duplicates the chain's first
  uint32_t last = 0;             // the chain's last (= first without linked duplicates)
  uint32_t page = 0;             // the index page holding the entry (6.x logical)
};

class TreeWalk {
 public:
  TreeWalk(btrfile::OpenFile& file, std::size_t key);

  // Whether the key's definition describes entries that can be read; false with `fault` set.
  bool DefinitionSound(std::string& fault) const;
  bool linked() const { return linked_; }
  bool repeating() const { return repeating_; }
  bool unique() const { return !duplicates_; }
  const btrfile::KeyComparator& comparator() const { return comparator_; }
  // <0, 0, >0 as key value a sorts before, with or after b, as comparator() compares them: a key
  // of one integer segment of 2, 4 or 8 bytes (most keys) here inline, each entry of a walk is
  // compared with the one before it.
  int Order(const uint8_t* a, const uint8_t* b) const {
    switch (integer_) {
      case Integer::kNone:
        break;
      case Integer::kSigned2:
        return Directed(Load<int16_t>(a), Load<int16_t>(b));
      case Integer::kSigned4:
        return Directed(Load<int32_t>(a), Load<int32_t>(b));
      case Integer::kSigned8:
        return Directed(Load<int64_t>(a), Load<int64_t>(b));
      case Integer::kUnsigned2:
        return Directed(Load<uint16_t>(a), Load<uint16_t>(b));
      case Integer::kUnsigned4:
        return Directed(Load<uint32_t>(a), Load<uint32_t>(b));
      case Integer::kUnsigned8:
        return Directed(Load<uint64_t>(a), Load<uint64_t>(b));
    }
    return comparator_.Compare(a, b);
  }

  // Walks the tree. `visit` gets every entry in order, a page's entries at a time (all of a
  // leaf, one of an interior page); `note` gets findings that do not stop
  // the walk (entries out of order, equal values where the key allows none) with their page.
  // An entry's bytes are valid during its visit only.
  // Returns true at the end of a whole walk; false with `fault` and `fault_page` at damage that
  // ends it, or with `fault` empty when `stopped` said so. `reached` gets a bit per physical
  // page entered (it must hold a bit for every page of the file).
  bool Walk(const std::function<void(std::span<const TreeEntry>)>& visit,
            const std::function<void(std::string_view, uint32_t)>& note,
            const std::function<bool()>& stopped, PageBits& reached, std::string& fault,
            uint32_t& fault_page);

  // Index pages entered by the last walk.
  uint64_t pages() const { return pages_; }

 private:
  struct Frame {
    uint32_t number = 0;
    uint16_t count = 0;
    uint32_t step = 0;  // interior: 2i descends into child i, 2i + 1 hands out entry i
    bool leaf = false;
    std::vector<uint8_t> bytes;
  };
  // Checks index page `number` and enters it: `frame` gets what it holds, `bytes` its bytes,
  // valid until the next Read.
  bool Enter(uint32_t number, PageBits& reached, std::string& fault, Frame& frame,
             std::span<const uint8_t>& bytes);

  enum class Integer : uint8_t {
    kNone,
    kSigned2,
    kSigned4,
    kSigned8,
    kUnsigned2,
    kUnsigned4,
    kUnsigned8
  };
  // Little-endian, as the file holds integers and as every host we build for is.
  template <typename T>
  static T Load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  template <typename T>
  int Directed(T a, T b) const {
    const int c = (a > b) - (a < b);
    return descending_ ? -c : c;
  }

  btrfile::OpenFile& file_;
  std::size_t key_number_;
  btrfile::KeyComparator comparator_;
  Integer integer_ = Integer::kNone;
  bool descending_ = false;  // of the integer segment
  bool duplicates_ = false, linked_ = false, repeating_ = false;
  std::size_t key_length_ = 0, entry_length_ = 0;
  std::vector<Frame> path_;
  // The bytes of physical page `physical` into `bytes`, valid until the next Read; false when
  // the file does not hold the whole page.
  bool Read(uint64_t physical, std::span<const uint8_t>& bytes);

  // Index pages are read once each, straight into a buffer of the walk's own (past the page
  // caches, and past the mapping, whose pages would count in resident memory): a run of
  // pages that follow one another in the file at a time, or a page alone.
  static constexpr uint64_t kRunPages = 32;
  std::vector<uint8_t> run_;
  uint64_t run_first_ = 0, run_pages_ = 0;
  uint64_t last_read_ = UINT64_MAX - 1;
  std::vector<TreeEntry> entries_;  // the entries handed out together
  PageBits entered_;                // a bit per physical page, this walk
  std::size_t leaf_depth_ = 0;
  uint64_t pages_ = 0;
};

}  // namespace deepcheck
