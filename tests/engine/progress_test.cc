// The overall progress formulas, with the conversions at their edges.
#include "engine/progress.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using engine::PassProgressInput;

// An expected value is the sum of two shares made whole before they are added. For the file of
// 6000000000 bytes after one of 1000000000, half of 85.7 gives 42 and the finished 14.28 gives 14,
// so 56 is expected, although the unrounded sum is 57.14.
TEST(Progress, DuringAPass) {
  struct Case {
    const char* what;
    PassProgressInput in;
    int32_t expected;
  } cases[] = {
      // order, S, T, D, F, R, K, P
      {"505 of 1000 records of the second of two equal files",
       {2, 500, 1000, 500, 505, 1000, 1, 0},
       75},
      {"the same in the first file", {1, 500, 1000, 0, 505, 1000, 1, 0}, 25},
      {"order 3, one index, second pass half read", {3, 500, 1000, 0, 500, 1000, 1, 1}, 37},
      // Round(D / T * 100): 12.5 rounds to 12, 37.5 to 38 (halves to even).
      {"order 3 rounds the finished share half to even (down)", {3, 0, 1000, 125, 0, 1, 0, 0}, 12},
      {"order 3 rounds the finished share half to even (up)", {3, 0, 1000, 375, 0, 1, 0, 0}, 38},
      {"order 1 truncates the finished share", {1, 0, 1000, 375, 0, 1, 0, 0}, 37},
      {"total size 0: no value, counts as 0", {1, 0, 0, 0, 101, 300, 1, 0}, 0},
      {"record count 0 while records are read", {2, 500, 1000, 500, 101, 0, 1, 0}, 50},
      {"a file above 2 GiB half read", {1, 3000000000, 4000000000, 0, 500, 1000, 0, 0}, 37},
      {"a file above 4 GiB half read, after one of 1 GiB",
       {2, 6000000000, 7000000000, 1000000000, 1, 2, 0, 0},
       56},
      {"order 3, a file above 2 GiB in its second of two passes",
       {3, 3000000000, 3000000000, 0, 1, 2, 1, 1},
       75},
      {"sizes above 2^31 in total", {1, 0, 4000000000u, 2000000000, 0, 1, 0, 0}, 50},
  };
  for (const Case& c : cases) EXPECT_EQ(engine::PassProgress(c.in), c.expected) << c.what;
}

TEST(Progress, AfterAFile) {
  EXPECT_EQ(engine::RunProgress(500, 1000), 50);
  EXPECT_EQ(engine::RunProgress(1000, 1000), 100);
  EXPECT_EQ(engine::RunProgress(1, 3), 33);
  // An empty run divides zero by zero, which has no value and must come out as 0.
  EXPECT_EQ(engine::RunProgress(0, 0), 0);
  EXPECT_EQ(engine::RunProgress(3000000000, 4000000000u), 75);  // above 2 GiB done
  // Both sizes have only zeros in their low 32 bits, so cutting them to 32 bits would give 0 of 0
  // instead of 50.
  EXPECT_EQ(engine::RunProgress(int64_t{5} << 32, int64_t{10} << 32), 50);
}

TEST(Progress, ConversionsWithoutAValueGiveZero) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Converting a NaN, an infinity or a value beyond the integer range is undefined in C++, so the
  // result 0 has to be decided before the conversion.
  for (double v : {std::nan(""), inf, -inf, 1e300, -1e300}) {
    EXPECT_EQ(engine::TruncTerm(v), 0) << v;
    EXPECT_EQ(engine::RoundTerm(v), 0) << v;
  }
  // Truncation goes towards zero; rounding down would give -3.
  EXPECT_EQ(engine::TruncTerm(-2.7), -2);
  // Halves go to the even neighbour: 2.5 tells this from rounding away from zero, and 3.5 tells it
  // from cutting the fraction off.
  EXPECT_EQ(engine::RoundTerm(2.5), 2);
  EXPECT_EQ(engine::RoundTerm(-2.5), -2);
  EXPECT_EQ(engine::RoundTerm(3.5), 4);
}

}  // namespace
