// A written data file for the command line's tests of the structure check: a 5.x file of 50
// records whose index of its one key lacks the entries of the first few records after the third.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/btr_writer.h"

namespace clitest {

// `lost` 0 writes the sound file; each lost entry is one finding of the structure check.
inline void WriteLostEntries(const std::string& path, uint64_t lost) {
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k5x;
  spec.page_size = 1024;
  spec.record_length = 8;
  btrtest::SegmentSpec key;
  key.offset = 0, key.length = 4, key.flags = 0x0100, key.type = 1;
  spec.keys = {{{key}}};
  std::vector<std::vector<uint8_t>> records;
  for (uint8_t i = 1; i <= 50; ++i) records.push_back({i, 0, 0, 0, 'a', 'b', 'c', 'd'});
  for (uint64_t i = 0; i < lost; ++i)
    spec.damage.entry_edits.push_back({btrtest::EntryEdit::Kind::kDrop, 0, 3 + i, 0});
  std::string error;
  ASSERT_TRUE(btrtest::WriteBtrieveFile(path, spec, records, nullptr, &error)) << error;
}

}  // namespace clitest
