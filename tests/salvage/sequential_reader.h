// A reader of the sequential format for tests: records as a length in decimal digits, a comma,
// that many bytes and CR LF, the file ending in one 0x1A byte and nothing after it.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace salvagetest {

using Record = std::vector<uint8_t>;

// The records of `bytes`, or nothing (with `why` set) when they do not follow the format.
inline std::optional<std::vector<Record>> ParseSequential(const std::string& bytes,
                                                          std::string* why = nullptr) {
  std::vector<Record> records;
  std::size_t at = 0;
  const auto fail = [&](const std::string& reason) -> std::optional<std::vector<Record>> {
    if (why != nullptr) *why = reason + " at byte " + std::to_string(at);
    return std::nullopt;
  };
  for (;;) {
    if (at >= bytes.size()) return fail("no end byte");
    if (bytes[at] == '\x1A') {
      if (at + 1 != bytes.size()) return fail("bytes after the end byte");
      return records;
    }
    std::size_t length = 0, digits = 0;
    for (; at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9'; ++at, ++digits) {
      length = length * 10 + static_cast<std::size_t>(bytes[at] - '0');
      if (length > bytes.size()) return fail("a length past the end");
    }
    if (digits == 0 || at >= bytes.size() || bytes[at] != ',') return fail("no length and comma");
    ++at;
    if (bytes.size() - at < length + 2) return fail("a record past the end");
    records.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    if (bytes[at] != '\r' || bytes[at + 1] != '\n') return fail("no CR LF after a record");
    at += 2;
  }
}

inline std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace salvagetest
