// The AllDone formulas.
#include "engine/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace engine {
namespace {

// 2^63: the first double beyond int64_t.
constexpr double kInt64Limit = 9223372036854775808.0;

bool HasIntegerValue(double value) {
  return std::isfinite(value) && value > -kInt64Limit && value < kInt64Limit;
}

// AllDone is 32-bit: the sum keeps its low 32 bits, as an integer assignment would.
int32_t Low32(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// A division by zero has no value; said outright instead of left to the hardware.
double Div(double a, double b) {
  return b == 0 ? std::numeric_limits<double>::quiet_NaN() : a / b;
}

}  // namespace

int64_t TruncTerm(double value) {
  if (!HasIntegerValue(value)) return 0;
  return static_cast<int64_t>(std::trunc(value));
}

int64_t RoundTerm(double value) {
  if (!HasIntegerValue(value)) return 0;
  // nearbyint rounds in the current mode; the default, to nearest with halves to even, is the
  // one wanted, and nothing in this program changes it.
  return static_cast<int64_t>(std::nearbyint(value));
}

int32_t PassProgress(const PassProgressInput& in) {
  const double s = static_cast<double>(in.file_size);
  const double t = static_cast<double>(in.total_size);
  const double d = static_cast<double>(in.size_done);
  const double f = static_cast<double>(in.file_done);
  const double r = static_cast<double>(in.file_records);
  const double k1 = static_cast<double>(in.indexes) + 1;
  const double p = in.pass_no;
  if (in.read_order == 3) {
    return Low32(TruncTerm(Div(Div(p, t) * s * 100, k1)) + RoundTerm(Div(d, t) * 100) +
                 TruncTerm(Div(Div(Div(f, r) * s * 100, t), k1)));
  }
  return Low32(TruncTerm(Div(Div(f, r) * s * 100, t)) + TruncTerm(Div(d, t) * 100));
}

int32_t RunProgress(int64_t size_done, uint64_t total_size) {
  return Low32(
      TruncTerm(Div(static_cast<double>(size_done), static_cast<double>(total_size)) * 100));
}

int32_t GaugeValue(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

int32_t GaugePercent(int32_t position, int32_t maximum) {
  if (maximum < 1) return -1;
  const int64_t held = position < 0 ? 0 : position > maximum ? maximum : position;
  return static_cast<int32_t>(held * 100 / maximum);
}

}  // namespace engine
