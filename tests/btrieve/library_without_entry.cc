// A shared library that loads but lacks the BTRCALLID entry point.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int16_t BTRCALL(uint16_t operation) {
  return static_cast<int16_t>(operation);
}
