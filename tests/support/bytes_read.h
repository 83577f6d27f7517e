// Bytes this process has read from files, as the kernel counts them ("rchar" in
// /proc/self/io): what a read really cost, whichever of our caches it went through.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

namespace btrtest {

// The count before this look at it, and the bytes the look itself read.
struct ReadCount {
  uint64_t before = 0;
  uint64_t own = 0;
};

// Empty where the kernel keeps no such count.
inline std::optional<ReadCount> CountBytesRead() {
#if defined(_WIN32)
  return std::nullopt;  // Wine's /proc/self/io counts Wine's own reads too
#endif
  std::ifstream io("/proc/self/io");
  const std::string text((std::istreambuf_iterator<char>(io)), std::istreambuf_iterator<char>());
  std::istringstream fields(text);
  std::string name;
  uint64_t value = 0;
  while (fields >> name >> value)
    if (name == "rchar:") return ReadCount{value, text.size()};
  return std::nullopt;
}

// The bytes read from `start` (a count taken earlier) to now, the looks at the count left out.
inline uint64_t BytesReadSince(const ReadCount& start) {
  const std::optional<ReadCount> now = CountBytesRead();
  return now ? now->before - start.before - start.own : 0;
}

}  // namespace btrtest
