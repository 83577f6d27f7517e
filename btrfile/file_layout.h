// The parsed description of a data file: family, page size, record and slot layout, record
// count and the key definitions with their collating sequences.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "btrfile/key_spec.h"

namespace btrfile {

enum class Family : uint8_t {
  k5x,  // one FCR, physical pages, no page allocation table
  k60,  // two FCRs and a page allocation table, version 0x0600
  k61,  // as k60, version 0x0610
};

// Variable-length mode byte of the FCR.
inline constexpr uint8_t kVariableNone = 0x00;
inline constexpr uint8_t kVariable = 0xFF;
inline constexpr uint8_t kVariableTruncated = 0xFD;

struct FileLayout {
  Family family = Family::k5x;
  uint16_t page_size = 0;
  uint16_t record_length = 0;  // fixed part as the caller sees it
  uint16_t slot_length = 0;    // physical slot in a data page
  uint32_t record_count = 0;   // as the FCR states it
  uint32_t pages_in_use = 0;   // as the FCR states it (6.x: logical pages)
  uint8_t variable_mode = kVariableNone;
  uint16_t file_flags = 0;  // user flags given at creation; bit 0 variable-length
  std::vector<KeyDefinition> keys;
  // Every collating sequence of the file, in page order; segments share these.
  std::vector<std::shared_ptr<const CollatingSequence>> collating_sequences;

  // Bytes in front of the fixed part in a slot: the 6.x usage count.
  uint16_t slot_prefix = 0;
  // Offset in the slot of the 4-byte variable pointer (variable-length files only).
  uint16_t variable_pointer_offset = 0;
  uint16_t slots_per_page = 0;
  uint64_t file_size = 0;
  // 5.x: file offset of the first slot on the deleted chain; 0xFFFFFFFF when none.
  uint32_t first_deleted = 0xFFFFFFFF;
  // 5.x: marked "needs recovery": the engine stopped in the middle of a change.
  bool unfinished_change = false;

  bool is_6x() const { return family != Family::k5x; }
  bool is_variable() const { return variable_mode != kVariableNone; }
  uint16_t segment_count() const {
    uint16_t n = 0;
    for (const KeyDefinition& key : keys) n += static_cast<uint16_t>(key.segments.size());
    return n;
  }
};

}  // namespace btrfile
