// One key's index pages in tree order.
#include "deepcheck/tree_walk.h"

#include <cstring>

#include "btrfile/byte_reader.h"
#include "btrfile/index_page.h"
#include "btrfile/open_file.h"
#include "btrfile/page_source.h"
#include "platform/cp1251.h"

namespace deepcheck {
namespace {

using plat::operator""_cp;

// Walks one key's B-tree in key order without recursion. Walk enters the root, then works through
// path_, a stack of interior pages, while leaves are handed out at once and never stacked. Each
// page goes through Enter, which refuses bad references, repeats and uneven leaf depths and gets
// the bytes from Read. Entries are compared with their predecessor, even across page borders,
// before the caller sees them. The per-walk state is cleared at the start of Walk, so one object
// can walk again.
constexpr std::size_t kMaxDepth = 32;
constexpr std::size_t kMaxKey = 255;
// As a root in files before 6.x, this means the key has no index, which counts as a whole walk and
// not as damage.
constexpr uint32_t kNone = 0xFFFFFFFF;

}  // namespace

TreeWalk::TreeWalk(btrfile::OpenFile& file, std::size_t key)
    : file_(file), key_number_(key), comparator_(file.layout().keys[key]) {
  const btrfile::KeyDefinition& def = file.layout().keys[key];
  const uint16_t flags = def.segments.empty() ? 0 : def.segments.front().flags;
  duplicates_ = (flags & btrfile::kKeyDuplicates) != 0;
  repeating_ = duplicates_ && (flags & btrfile::kKeyRepeatingDuplicates);
  linked_ = duplicates_ && !repeating_;
  key_length_ = comparator_.key_length();
  // An entry is a 4-byte child reference, the key, then one record pointer, or two for linked
  // duplicates. A 4-byte key gives 4 + 4 + 8 = 16 bytes when linked and 12 otherwise.
  entry_length_ = 4 + key_length_ + (linked_ ? 8 : 4);
  if (def.segments.size() == 1) {
    const btrfile::KeySegment& s = def.segments.front();
    const btrfile::SegmentOrder order = btrfile::SegmentOrderOf(s);
    const bool is_signed = order == btrfile::SegmentOrder::kSigned;
    // Only a single integer segment of 2, 4 or 8 bytes gets the inline comparison. Other lengths
    // leave integer_ at kNone, and Order falls back to comparator_.
    if (is_signed || order == btrfile::SegmentOrder::kUnsigned) {
      switch (s.length) {
        case 2:
          integer_ = is_signed ? Integer::kSigned2 : Integer::kUnsigned2;
          break;
        case 4:
          integer_ = is_signed ? Integer::kSigned4 : Integer::kUnsigned4;
          break;
        case 8:
          integer_ = is_signed ? Integer::kSigned8 : Integer::kUnsigned8;
          break;
      }
    }
    descending_ = (s.flags & btrfile::kKeyDescending) != 0;
  }
}

bool TreeWalk::DefinitionSound(std::string& fault) const {
  const btrfile::FileLayout& layout = file_.layout();
  const btrfile::KeyDefinition& def = layout.keys[key_number_];
  // As the walk of gets by key requires it.
  if (def.segments.empty() || key_number_ > 0x7F || key_length_ == 0 || key_length_ > kMaxKey ||
      def.index_key_length != key_length_ || def.entry_length != entry_length_ ||
      btrfile::kIndexHeader + entry_length_ > layout.page_size ||
      (linked_ && std::size_t{def.duplicate_pointer_offset} + 8 > layout.slot_length)) {
    fault = "описание ключа не соответствует его сегментам"_cp;
    return false;
  }
  return true;
}

bool TreeWalk::Enter(uint32_t number, PageBits& reached, std::string& fault, Frame& frame,
                     std::span<const uint8_t>& bytes) {
  const btrfile::FileLayout& layout = file_.layout();
  btrfile::PageSource& source = file_.page_source();
  const std::size_t depth = path_.size();
  // depth is the number of interior pages above this one. Once a leaf has fixed leaf_depth_, a
  // page at that depth or below is refused before it is read; kMaxDepth bounds the descent until
  // then.
  if (depth == kMaxDepth || (leaf_depth_ != 0 && depth >= leaf_depth_)) {
    fault = "листья индекса на разной глубине"_cp;
    return false;
  }
  uint64_t physical = number;
  if (layout.is_6x()) {
    // In 6.x files references are logical page numbers, mapped to physical ones under the key's
    // page type, such as 0x82 for key 2. In older files the number is already physical, and page 0
    // is never an index page.
    if (file_.physical_order().MapLogical(number, static_cast<uint8_t>(0x80 + key_number_),
                                          physical) != 0) {
      fault = "ссылка на страницу, которая не является индексной страницей ключа"_cp;
      return false;
    }
  } else if (number == 0 || number >= source.page_count()) {
    fault = "ссылка на страницу за пределами файла"_cp;
    return false;
  }
  // The room is rounded up: 100 pages give bits for 128, so pages 100 to 127 pass here and are
  // refused by Read.
  if (!entered_.Holds(physical)) {
    fault = "ссылка на страницу за пределами файла"_cp;
    return false;
  }
  // entered_ covers this walk and reached may carry pages of earlier ones. Both get the bit below,
  // so entered_ must be asked first, or a page met twice in one tree would be reported as another
  // key's.
  if (entered_.Test(physical)) {
    fault = "страница встречена дважды"_cp;
    return false;
  }
  if (reached.Test(physical)) {
    fault = "страница принадлежит индексу другого ключа"_cp;
    return false;
  }
  entered_.Set(physical);
  reached.Set(physical);
  if (!Read(physical, bytes)) {
    fault = "страница не читается"_cp;
    return false;
  }
  ++pages_;
  frame.number = number;
  switch (btrfile::CheckIndexPage(layout.is_6x(), bytes, number, key_number_, entry_length_,
                                  frame.count, frame.leaf)) {
    case btrfile::IndexPageFault::kNone:
      break;
    case btrfile::IndexPageFault::kOwnReference:
      fault = "страница не является индексной страницей ключа"_cp;
      return false;
    case btrfile::IndexPageFault::kCount:
      fault = "число элементов больше, чем вмещает страница"_cp;
      return false;
    case btrfile::IndexPageFault::kChildren:
      fault = "ссылки на дочерние страницы есть не у всех элементов"_cp;
      return false;
  }
  // Only a root that is itself a leaf may be empty: that is an index without entries.
  if (frame.count == 0 && (depth != 0 || !frame.leaf)) {
    fault = "страница без элементов"_cp;
    return false;
  }
  // The first leaf sets the depth for the whole tree. If it was found under two interior pages,
  // leaf_depth_ is 3, and from then on a page under two must be a leaf and one under fewer must
  // not be.
  if (leaf_depth_ != 0 && frame.leaf != (depth + 1 == leaf_depth_)) {
    fault = "листья индекса на разной глубине"_cp;
    return false;
  }
  if (frame.leaf && leaf_depth_ == 0) leaf_depth_ = depth + 1;
  return true;
}

bool TreeWalk::Read(uint64_t physical, std::span<const uint8_t>& bytes) {
  btrfile::PageSource& source = file_.page_source();
  const uint32_t size = file_.layout().page_size;
  if (physical >= source.page_count()) return false;
  if (physical < run_first_ || physical >= run_first_ + run_pages_) {
    // A page right after the one entered before begins a run: the next pages are read with it.
    const uint64_t pages =
        physical == last_read_ + 1 ? std::min(kRunPages, source.page_count() - physical) : 1;
    // The read overwrites the buffer, so the old run is given up first; a failed read then leaves
    // no stale pages to be served.
    run_pages_ = 0;
    // The buffer keeps the size of the longest run, and is not cleared for each: a read
    // overwrites what it says the file held, and only that is used.
    if (run_.size() < pages * size) run_.resize(pages * size);
    std::size_t got = 0;
    if (!source.ReadRaw(physical * size, pages * size, run_.data(), got)) return false;
    run_first_ = physical;
    // A partly read last page is dropped by the division. A short run is still good as long as it
    // holds the page asked for.
    run_pages_ = got / size;
    if (run_pages_ == 0) return false;
  }
  last_read_ = physical;
  bytes = std::span<const uint8_t>(run_.data() + (physical - run_first_) * size, size);
  return true;
}

bool TreeWalk::Walk(const std::function<void(std::span<const TreeEntry>)>& visit,
                    const std::function<void(std::string_view, uint32_t)>& note,
                    const std::function<bool()>& stopped, PageBits& reached, std::string& fault,
                    uint32_t& fault_page) {
  const btrfile::FileLayout& layout = file_.layout();
  path_.clear();
  leaf_depth_ = 0;
  // One more than this is UINT64_MAX, which no page matches, so the first page is read alone.
  // UINT64_MAX itself would wrap to 0 and make page 0 look like a successor.
  last_read_ = UINT64_MAX - 1;
  pages_ = 0;
  entered_.Reset(file_.page_source().page_count());
  fault.clear();
  fault_page = 0;

  const btrfile::ByteReader root_bytes(layout.keys[key_number_].root);
  uint32_t root = 0;
  if (layout.is_6x()) {
    btrfile::PageReference ref;
    root_bytes.PageRef(0, ref);
    if (ref.none()) return true;  // no index of this key at all
    if (ref.type != 0x80 + key_number_) {
      fault = "корень индекса не является индексной страницей ключа"_cp;
      return false;
    }
    root = ref.page;
  } else {
    root_bytes.Swapped32(0, root);
    if (root == kNone) return true;
  }
  std::vector<uint8_t> previous(key_length_);
  bool have_previous = false;
  uint32_t previous_first = 0;
  uint64_t steps = 0;
  // Entries first .. first + count - 1 of index page `number`, whose bytes begin at `page`,
  // checked against the one before each and handed out together.
  const auto hand_out = [&](uint32_t number, const uint8_t* page, std::size_t first,
                            std::size_t count) {
    // A page's count was checked to fit it; the buffer only grows.
    if (entries_.size() < count) entries_.resize(count);
    const uint8_t* before = have_previous ? previous.data() : nullptr;
    for (std::size_t i = 0; i < count; ++i) {
      const uint8_t* e = page + btrfile::kIndexHeader + (first + i) * entry_length_;
      const btrfile::ByteReader r(std::span<const uint8_t>(e, entry_length_));
      TreeEntry& entry = entries_[i];
      entry.key = e + 4;
      r.Swapped32(4 + key_length_, entry.first);
      entry.last = entry.first;
      if (linked_) r.Swapped32(8 + key_length_, entry.last);
      entry.page = number;
      if (before != nullptr) {
        // The comparison always moves on to the latest entry, so keys 5, 9, 7, 8 give one note, at
        // 7. Equal values pass without a note for repeating duplicates.
        const int order = Order(before, entry.key);
        if (order > 0) {
          note("элементы индекса не по порядку"_cp, number);
        } else if (order == 0 && linked_) {
          note("два элемента с одним значением ключа с цепочками дубликатов"_cp, number);
        } else if (order == 0 && !duplicates_ && previous_first != entry.first) {
          note("два элемента с одним значением уникального ключа"_cp, number);
        }
      }
      before = entry.key;
      previous_first = entry.first;
    }
    if (count == 0) return;
    // The last key is copied because its page's bytes may be overwritten by the next Read, while
    // the first entry of the next page must still be compared with it.
    std::memcpy(previous.data(), entries_[count - 1].key, key_length_);
    have_previous = true;
    visit(std::span<const TreeEntry>(entries_.data(), count));
  };
  // A leaf's entries are handed out as soon as it is entered, from the walk's read buffer; an
  // interior page is copied onto the path, as the next read takes the buffer.
  const auto descend = [&](uint32_t number) {
    Frame frame;
    std::span<const uint8_t> bytes;
    if (!Enter(number, reached, fault, frame, bytes)) return false;
    if (frame.leaf) {
      hand_out(number, bytes.data(), 0, frame.count);
      return true;
    }
    frame.bytes.assign(bytes.begin(), bytes.end());
    path_.push_back(std::move(frame));
    return true;
  };
  if (!descend(root)) {
    fault_page = root;
    return false;
  }
  while (!path_.empty()) {
    // The stop is asked for once in 1024 steps. Returning here leaves fault empty, which tells the
    // caller of a stop and not of damage.
    if ((++steps & 1023) == 0 && stopped && stopped()) return false;
    Frame& top = path_.back();
    // A page with 2 entries takes steps 0 to 4: child 0, entry 0, child 1, entry 1, rightmost
    // child. At step 5 it is popped.
    if (top.step > 2u * top.count) {
      path_.pop_back();
      continue;
    }
    // The step is advanced before descending, because descend may push onto path_ and move its
    // frames, after which top must not be used.
    const uint32_t step = top.step++;
    if (step % 2 == 1) {
      hand_out(top.number, top.bytes.data(), step / 2, 1);
      continue;
    }
    const std::size_t child_index = step / 2;
    const std::size_t at = child_index == top.count
                               ? btrfile::kIndexRightmostAt
                               : btrfile::kIndexHeader + child_index * entry_length_;
    uint32_t child = 0;
    const uint32_t from = top.number;
    btrfile::IndexChild(layout.is_6x(), top.bytes, at, child);  // every place holds one
    if (!descend(child)) {
      // The page blamed is the parent holding the reference, not the child that failed.
      fault_page = from;
      return false;
    }
  }
  return true;
}

}  // namespace deepcheck
