// Family detection and the FCR fields of 5.x and 6.x files.
#include "btrfile/fcr_parser.h"

#include <algorithm>

#include "btrfile/byte_reader.h"
#include "btrieve/engine_api.h"

namespace btrfile {
namespace {

constexpr int16_t kDamaged = btr::kStatusIoError;
constexpr int16_t kNotOurs = btr::kStatusNotBtrieveFile;

constexpr std::size_t kKeyDefinitionSize = 30;
constexpr std::size_t kFirstKeyDefinition5x = 0x110;
// Flags given at creation that this engine cannot read.
constexpr uint16_t kFileFlagCompressed = 0x0008;
constexpr uint16_t kFileFlagVariableTails = 0x0800;

// One key definition at `at`: its segment and the ACS page it names.
bool ReadSegment(const ByteReader& fcr, std::size_t at, uint16_t slot_prefix, KeySegment& seg,
                 uint16_t& duplicate_offset, uint32_t& acs_page) {
  uint16_t distinct = 0, position = 0;
  uint8_t acs_high = 0;
  uint16_t acs_low = 0;
  if (!fcr.U16(at + 0x06, distinct) || !fcr.U16(at + 0x08, seg.flags) ||
      !fcr.U16(at + 0x12, duplicate_offset) || !fcr.U16(at + 0x14, position) ||
      !fcr.U16(at + 0x16, seg.length) || !fcr.U8(at + 0x19, acs_high) ||
      !fcr.U16(at + 0x1A, acs_low) || !fcr.U8(at + 0x1C, seg.type) ||
      !fcr.U8(at + 0x1D, seg.null_value))
    return false;
  if (position < slot_prefix) return false;
  seg.offset = static_cast<uint16_t>(position - slot_prefix);
  seg.distinct = distinct;
  acs_page = static_cast<uint32_t>(acs_high) << 16 | acs_low;
  return true;
}

// The index fields of a key's first definition at `at`.
bool ReadIndexFields(const ByteReader& fcr, std::size_t at, KeyDefinition& key) {
  std::span<const uint8_t> root;
  if (!fcr.Bytes(at, 4, root) || !fcr.U16(at + 0x0A, key.index_key_length) ||
      !fcr.U16(at + 0x0C, key.entry_length) || !fcr.U16(at + 0x0E, key.max_entries))
    return false;
  std::copy(root.begin(), root.end(), key.root.begin());
  return true;
}

}  // namespace

int16_t DetectFamily(std::span<const uint8_t> head, Family& family, uint16_t& page_size) {
  const ByteReader r(head);
  uint8_t b0 = 0, b1 = 0, b2 = 0, b3 = 0, b7 = 0;
  if (!r.U8(0, b0) || !r.U8(1, b1) || !r.U8(2, b2) || !r.U8(3, b3) || !r.U8(7, b7) ||
      !r.U16(0x08, page_size))
    return kNotOurs;
  if (b0 == 0 && b1 == 0 && b2 == 0 && b3 == 0 && b7 >= 3 && b7 <= 5) {
    family = Family::k5x;
  } else if (b0 == 'F' && b1 == 'C') {
    uint16_t version = 0;
    if (!r.U16(0x4A, version)) return kNotOurs;
    if (version == 0x0600) {
      family = Family::k60;
    } else if (version == 0x0610) {
      family = Family::k61;
    } else {
      return kNotOurs;  // later formats, or not a version at all
    }
  } else {
    return kNotOurs;
  }
  if (page_size < 512 || page_size > 4096 || page_size % 512 != 0) return kNotOurs;
  return btr::kStatusSuccess;
}

int CurrentFcr(std::span<const uint8_t> page0, std::span<const uint8_t> page1) {
  const auto usage = [](std::span<const uint8_t> page, uint32_t& count) {
    const ByteReader r(page);
    uint8_t f = 0, c = 0;
    return r.U8(0, f) && r.U8(1, c) && f == 'F' && c == 'C' && r.U32(4, count);
  };
  uint32_t count0 = 0, count1 = 0;
  const bool ok0 = usage(page0, count0), ok1 = usage(page1, count1);
  if (ok0 && ok1) return count1 > count0 ? 1 : 0;
  if (ok0) return 0;
  if (ok1) return 1;
  return -1;
}

int16_t ParseFcr(std::span<const uint8_t> page, Family family, FileLayout& layout,
                 std::vector<uint32_t>& segment_acs_pages) {
  const ByteReader fcr(page);
  layout.family = family;
  layout.slot_prefix = family == Family::k5x ? 0 : 2;
  uint16_t reserved = 0, key_count = 0;
  if (!fcr.U16(0x08, layout.page_size) || !fcr.U16(0x0A, reserved) || !fcr.U16(0x14, key_count) ||
      !fcr.U16(0x16, layout.record_length) || !fcr.U16(0x18, layout.slot_length) ||
      !fcr.Swapped32(0x1A, layout.record_count) || !fcr.Swapped32(0x26, layout.pages_in_use) ||
      !fcr.U8(0x38, layout.variable_mode) || !fcr.U16(0x106, layout.file_flags))
    return kDamaged;
  if (reserved != 0) return kNotOurs;
  if (layout.file_flags & (kFileFlagCompressed | kFileFlagVariableTails)) return kNotOurs;
  if (layout.variable_mode != kVariableNone && layout.variable_mode != kVariable &&
      layout.variable_mode != kVariableTruncated)
    return kDamaged;
  if (family == Family::k5x) {
    uint16_t recovery = 0;
    if (!fcr.U16(0x22, recovery) || !fcr.Swapped32(0x10, layout.first_deleted)) return kDamaged;
    layout.unfinished_change = recovery == 0xFFFF;  // stopped in the middle of a change
  }

  // The slot must hold the usage count, the fixed part and, for variable-length files, the
  // variable pointer, and at least one slot must fit a page after its 6-byte header.
  const uint32_t fixed_end = layout.slot_prefix + layout.record_length;
  const uint32_t needed = fixed_end + (layout.is_variable() ? 4 : 0);
  if (layout.record_length == 0 || layout.slot_length < needed || layout.slot_length < 4 ||
      layout.slot_length > layout.page_size - 6)
    return kDamaged;
  layout.slots_per_page = static_cast<uint16_t>((layout.page_size - 6) / layout.slot_length);

  // Where each key's first definition is.
  std::vector<std::size_t> firsts;
  if (family == Family::k5x) {
    firsts.push_back(kFirstKeyDefinition5x);
  } else {
    uint8_t count_again = 0;
    uint16_t table = 0;
    if (!fcr.U8(0x76, count_again) || !fcr.U16(0x78, table)) return kDamaged;
    if (count_again != key_count) return kDamaged;
    for (uint16_t k = 0; k < key_count; ++k) {
      uint16_t at = 0;
      if (!fcr.U16(static_cast<std::size_t>(table) + 2u * k, at)) return kDamaged;
      firsts.push_back(at);
    }
  }

  layout.keys.clear();
  segment_acs_pages.clear();
  std::size_t at = firsts.empty() ? 0 : firsts[0];
  // A file cannot have more segments than definitions fit in its FCR page.
  const std::size_t max_segments = page.size() / kKeyDefinitionSize;
  std::size_t segments_seen = 0;
  for (uint16_t k = 0; k < key_count; ++k) {
    if (family != Family::k5x) at = firsts[k];
    KeyDefinition key;
    for (;;) {
      if (++segments_seen > max_segments) return kDamaged;
      KeySegment seg;
      uint16_t duplicate_offset = 0;
      uint32_t acs_page = 0;
      if (!ReadSegment(fcr, at, layout.slot_prefix, seg, duplicate_offset, acs_page))
        return kDamaged;
      if (seg.length == 0 || seg.offset + seg.length > layout.record_length) return kDamaged;
      if (key.segments.empty()) {
        key.duplicate_pointer_offset = duplicate_offset;
        if (!ReadIndexFields(fcr, at, key)) return kDamaged;
      }
      const bool more = (seg.flags & kKeySegmented) != 0;
      key.segments.push_back(std::move(seg));
      segment_acs_pages.push_back(acs_page);
      at += kKeyDefinitionSize;
      if (!more) break;
    }
    layout.keys.push_back(std::move(key));
  }

  // The variable pointer follows the fixed part unless duplicate-chain pointers sit there; then
  // it ends the slot. A slot too short for it beside the chains has no room for it: what would
  // be read there is a chain's pointer.
  layout.variable_pointer_offset = static_cast<uint16_t>(fixed_end);
  if (layout.is_variable()) {
    const auto chain = [](const KeyDefinition& key) {
      const uint16_t flags = key.segments.front().flags;
      return (flags & kKeyDuplicates) && !(flags & kKeyRepeatingDuplicates);
    };
    for (const KeyDefinition& key : layout.keys) {
      const uint32_t dup = key.duplicate_pointer_offset;
      if (chain(key) && dup < fixed_end + 4 && dup + 8 > fixed_end)
        layout.variable_pointer_offset = static_cast<uint16_t>(layout.slot_length - 4);
    }
    const uint32_t pointer = layout.variable_pointer_offset;
    for (const KeyDefinition& key : layout.keys) {
      const uint32_t dup = key.duplicate_pointer_offset;
      if (chain(key) && dup < pointer + 4 && dup + 8 > pointer) return kDamaged;
    }
  }
  return btr::kStatusSuccess;
}

}  // namespace btrfile
