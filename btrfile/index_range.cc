// A walk by key in pieces: the places that cut an index, and a walk that begins after one.
#include <algorithm>
#include <cstring>

#include "btrfile/byte_reader.h"
#include "btrfile/index_page.h"
#include "btrfile/index_walk.h"
#include "btrfile/open_file.h"
#include "btrfile/page_cache.h"
#include "btrfile/page_source.h"
#include "btrfile/physical_order.h"
#include "btrieve/engine_api.h"

namespace btrfile {
namespace {

constexpr int16_t kOk = btr::kStatusSuccess;
constexpr int16_t kDamaged = btr::kStatusIoError;
constexpr uint32_t kNone = 0xFFFFFFFF;
// Pages of one level the plan reads at most: the upper levels of an index are small, and a
// plan is only worth what its reads cost.
constexpr std::size_t kMaxPlanPages = 4096;

}  // namespace

bool IndexPlace::operator==(const IndexPlace& o) const {
  return depth == o.depth && std::equal(pages.begin(), pages.begin() + depth, o.pages.begin()) &&
         std::equal(indexes.begin(), indexes.begin() + depth, o.indexes.begin());
}

bool IndexWalk::AtPlace(const Cursor& c, const IndexPlace& place) {
  if (c.depth != place.depth) return false;
  for (std::size_t d = c.depth; d-- > 0;)
    if (c.path[d].physical != place.pages[d] || c.path[d].index != place.indexes[d]) return false;
  return true;
}

bool IndexWalk::Plan(unsigned pieces, std::vector<IndexPlace>& places) {
  places.clear();
  if (pieces < 2 || CheckDefinition() != kOk) return false;
  uint32_t root = 0;
  if (Root(root) != kOk) return false;
  const FileLayout& layout = file_.layout();
  const auto type = static_cast<uint8_t>(0x80 + key_number_);
  // The pages level by level, each knowing its parent and the child it is there.
  struct Node {
    uint64_t physical = 0;
    uint16_t count = 0;
    bool leaf = false;
    std::size_t parent = SIZE_MAX;
    uint16_t child = 0;
  };
  std::vector<Node> nodes;
  const auto read = [&](uint32_t number, std::size_t parent, uint16_t child) {
    uint64_t physical = number;
    if (layout.is_6x()) {
      if (file_.physical_order().MapLogical(number, type, physical) != kOk) return false;
    } else if (number == 0) {
      return false;
    }
    std::span<const uint8_t> bytes;
    Node node{physical, 0, false, parent, child};
    if (physical > file_.page_source().page_count() || !pages_.Page(physical, bytes) ||
        CheckIndexPage(layout.is_6x(), bytes, number, key_number_, entry_length_, node.count,
                       node.leaf) != IndexPageFault::kNone)
      return false;
    nodes.push_back(node);
    return true;
  };
  if (!read(root, SIZE_MAX, 0)) return false;
  std::size_t level = 0, depth = 1;  // the first node of the level, and its depth
  for (;;) {
    std::size_t entries = 0;
    bool leaves = true;
    for (std::size_t i = level; i < nodes.size(); ++i) {
      entries += nodes[i].count;
      leaves = leaves && nodes[i].leaf;
    }
    if (entries >= pieces) break;
    if (leaves || depth == IndexPlace::kMaxDepth) return false;
    const std::size_t end = nodes.size();
    for (std::size_t i = level; i < end; ++i) {
      if (nodes[i].leaf) return false;  // leaves above others: left to the walk to find
      std::span<const uint8_t> bytes;
      if (!pages_.Page(nodes[i].physical, bytes)) return false;
      for (uint16_t c = 0; c <= nodes[i].count; ++c) {
        uint32_t child = 0;
        const std::size_t at =
            c == nodes[i].count ? kIndexRightmostAt : kIndexHeader + std::size_t{c} * entry_length_;
        if (nodes.size() - end >= kMaxPlanPages || !Child(bytes, at, child) || !read(child, i, c))
          return false;
        // `bytes` may have been replaced by the read.
        if (!pages_.Page(nodes[i].physical, bytes)) return false;
      }
    }
    level = end;
    ++depth;
  }
  // The entries of the level in index order, cut at about equal counts.
  std::size_t entries = 0;
  for (std::size_t i = level; i < nodes.size(); ++i) entries += nodes[i].count;
  std::size_t node = level, before = 0;  // entries of the nodes before `node`
  for (unsigned k = 1; k < pieces; ++k) {
    const std::size_t at = entries * k / pieces;
    while (before + nodes[node].count <= at) before += nodes[node++].count;
    IndexPlace place;
    place.depth = depth;
    place.pages[depth - 1] = nodes[node].physical;
    place.indexes[depth - 1] = static_cast<uint16_t>(at - before);
    for (std::size_t n = node, d = depth - 1; d > 0; --d) {
      place.pages[d - 1] = nodes[nodes[n].parent].physical;
      place.indexes[d - 1] = nodes[n].child;
      n = nodes[n].parent;
    }
    if (places.empty() || !(places.back() == place)) places.push_back(place);
  }
  return !places.empty();
}

int16_t IndexWalk::StartAfter(int direction, const IndexPlace& after, RecordAddress& address) {
  Copy(before_, cursor_);
  if (const int16_t status = CheckDefinition(); status != kOk) return status;
  uint32_t root = 0;
  if (const int16_t status = Root(root); status != kOk) return status;
  if (after.depth == 0 || after.depth > kMaxDepth) return kDamaged;
  Forget();
  // The pages down to the place: a walk that came along holds them on its path, entered.
  std::vector<uint64_t>* const log = entered_log_;
  entered_log_ = nullptr;
  Cursor c;
  c.direction = direction;
  int16_t status = kOk;
  for (std::size_t d = 0; d < after.depth && status == kOk; ++d) {
    status = d == 0 ? Enter(c, root) : EnterChild(c);
    if (status != kOk) break;
    Frame& top = c.path[c.depth - 1];
    const bool last = d + 1 == after.depth;
    if (top.physical != after.pages[d] ||
        (last ? after.indexes[d] >= top.count : top.leaf || after.indexes[d] > top.count))
      status = kDamaged;
    top.index = after.indexes[d];
  }
  entered_log_ = log;
  if (status != kOk) return status;
  // At the entry as a walk leaves it: its key for the order of the next one, and its chain
  // (if any) walked to the end, which the piece before checked.
  const Frame& top = c.path[c.depth - 1];
  std::span<const uint8_t> bytes, entry;
  if (!PageOf(top, bytes) ||
      !ByteReader(bytes).Bytes(kIndexHeader + std::size_t{top.index} * entry_length_, entry_length_,
                               entry))
    return kDamaged;
  std::memcpy(c.key.data(), entry.data() + 4, key_length_);
  const ByteReader r(entry);
  uint32_t first = kNone, last = kNone;
  r.Swapped32(4 + key_length_, first);
  last = first;
  if (linked_) r.Swapped32(4 + key_length_ + 4, last);
  c.first = first, c.last = last;
  c.current = direction > 0 ? last : first;
  c.previous = c.next = kNone;
  c.where = Where::kAt;
  c.met = 0;
  status = Step(c, direction, address);
  if (status != kOk && status != btr::kStatusEndOfFile) return status;
  cursor_ = c;
  return status;
}

}  // namespace btrfile
