// A written data file for the command line's tests: records of one DATE key field.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/date_file.h"

namespace clitest {

// A file of `records` records of 4 bytes, a DATE key at 0; `day` 0 makes every date wrong.
inline void WriteDates(const std::string& path, uint64_t records, uint8_t day) {
  std::string error;
  ASSERT_TRUE(btrtest::WriteDateFile(path, records, day, &error)) << error;
}

}  // namespace clitest
