// The overall progress of a run in percent (AllDone), during a read pass and after a file.
//
// Floating point, evaluated left to right as written; each term truncated toward zero (or
// rounded half to even) and the terms added as integers. A term whose division has no value
// (a zero total size, a pass whose record count was 0) counts as 0: a NaN or an infinity never
// reaches an integer conversion.
#pragma once

#include <cstdint>

namespace engine {

struct PassProgressInput {
  uint8_t read_order = 1;
  int64_t file_size = 0;     // S: FileSizes of the current entry
  uint64_t total_size = 0;   // T: TotalSize
  int64_t size_done = 0;     // D: sizes of the entries finished before this one
  int64_t file_done = 0;     // F: records read in the pass
  int64_t file_records = 0;  // R: the record count taken at the pass start
  uint16_t indexes = 0;      // K
  uint16_t pass_no = 0;      // P
};

// During a pass:
//   orders 1, 2: Trunc(F / R * S * 100 / T) + Trunc(D / T * 100)
//   order 3:     Trunc(P / T * S * 100 / (K + 1)) + Round(D / T * 100)
//                + Trunc(F / R * S * 100 / T / (K + 1))
int32_t PassProgress(const PassProgressInput& in);

// After a file: Trunc(D / T * 100), D now including the file just finished.
int32_t RunProgress(int64_t size_done, uint64_t total_size);

// The whole percent a gauge shows for `position` on 0..maximum, as a TGauge draws both its text
// and its bar from it: a position outside the range is held at the nearer end. A maximum below
// 1 gives -1, which stands for "not told by a percent": every position counts as new there.
int32_t GaugePercent(int32_t position, int32_t maximum);

// A gauge holds 32-bit positions; a count beyond them shows as the largest.
int32_t GaugeValue(int64_t value);

// The conversions, exposed for their edge cases: truncation toward zero and rounding half to
// even of a value that has one; 0 for NaN, infinities and values beyond 64 bits.
int64_t TruncTerm(double value);
int64_t RoundTerm(double value);

}  // namespace engine
