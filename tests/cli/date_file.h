// A written data file for the command line's tests: records of one DATE key field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/btr_writer.h"

namespace clitest {

// A file of `records` records of 4 bytes, a DATE key at 0; `day` 0 makes every date wrong.
inline void WriteDates(const std::string& path, uint64_t records, uint8_t day) {
  constexpr uint16_t kExtendedType = 0x0100, kDuplicates = 0x0001, kDateType = 3;
  btrtest::FileSpec spec;
  spec.record_length = 4;
  btrtest::SegmentSpec date;
  date.offset = 0, date.length = 4, date.flags = kExtendedType | kDuplicates, date.type = kDateType;
  spec.keys = {btrtest::KeySpec{{date}}};
  std::string error;
  ASSERT_TRUE(btrtest::WriteBtrieveFile(
      path, spec,
      [&](uint64_t i, std::vector<uint8_t>& r) {
        r = {day, 5, 1999 & 0xFF, 1999 >> 8};
        return i < records;
      },
      nullptr, &error))
      << error;
}

}  // namespace clitest
