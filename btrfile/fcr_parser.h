// Recognises the file family from its first bytes and reads the file control record (FCR):
// page size, record and slot layout, counts and the key definitions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "btrfile/file_layout.h"

namespace btrfile {

// From the first bytes of page 0 (at least 0x4C of them, more is fine): the family and the page
// size. 0, or 30 for anything that is not a file of the 5.x/6.x families or is a later format.
int16_t DetectFamily(std::span<const uint8_t> head, Family& family, uint16_t& page_size);

// Of the two 6.x FCR pages, the index (0 or 1) of the current one: the larger usage count of
// the pages that carry the FCR signature; -1 when neither does.
int CurrentFcr(std::span<const uint8_t> page0, std::span<const uint8_t> page1);

// Fills `layout` (except collating sequences and file_size) from the current FCR page, and
// `segment_acs_pages` with the 6.x ACS page that each segment's definition names (bytes 0x19
// and 0x1A; 0 where none), segment by segment in the order of layout.keys.
// 0; 30 for an unsupported variant (compression, variable-allocation tails, FCR 0x0A set);
// 2 for a description that cannot be (counts, lengths or key positions out of range; the
// 5.x "needs recovery" mark is layout.unfinished_change).
int16_t ParseFcr(std::span<const uint8_t> fcr, Family family, FileLayout& layout,
                 std::vector<uint32_t>& segment_acs_pages);

}  // namespace btrfile
