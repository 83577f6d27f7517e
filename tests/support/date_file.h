// A written data file whose records are one DATE key field, for the command line's tests and
// its memory benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/btr_writer.h"

namespace btrtest {

// `records` records of 4 bytes, a DATE key with duplicates at 0, day `day` of May 1999 in
// every one (day 0: a wrong date in every record). False with `error` set when not written.
inline bool WriteDateFile(const std::string& path, uint64_t records, uint8_t day,
                          std::string* error) {
  constexpr uint16_t kExtendedType = 0x0100, kDuplicates = 0x0001, kDateType = 3;
  FileSpec spec;
  spec.record_length = 4;
  SegmentSpec date;
  date.offset = 0, date.length = 4, date.flags = kExtendedType | kDuplicates, date.type = kDateType;
  spec.keys = {KeySpec{{date}}};
  return WriteBtrieveFile(
      path, spec,
      [&](uint64_t i, std::vector<uint8_t>& r) {
        r = {day, 5, 1999 & 0xFF, 1999 >> 8};
        return i < records;
      },
      nullptr, error);
}

}  // namespace btrtest
