// The data files the benchmarks read: 6.x files of 400-byte records with sound DATE, ZSTRING
// and FLOAT keys, written once and kept for later runs.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/btr_writer.h"

namespace bench {

inline constexpr uint16_t kRecordLength = 400;

// Record i: a DATE at 0, a ZSTRING of 30 at 4, a FLOAT (double) at 34, letters after them.
inline void MakeRecord(uint64_t i, std::vector<uint8_t>& r) {
  r.assign(kRecordLength, 0);
  const uint16_t year = static_cast<uint16_t>(1990 + i % 30);
  r[0] = static_cast<uint8_t>(1 + i % 28), r[1] = static_cast<uint8_t>(1 + i % 12);
  r[2] = static_cast<uint8_t>(year), r[3] = static_cast<uint8_t>(year >> 8);
  std::snprintf(reinterpret_cast<char*>(&r[4]), 30, "record %llu", (unsigned long long)i);
  const double value = static_cast<double>(i) * 0.25;
  std::memcpy(&r[34], &value, sizeof value);
  for (std::size_t b = 42; b < kRecordLength; ++b) r[b] = static_cast<uint8_t>('a' + (i + b) % 26);
}

// Writes `path` as `spec` says with `count` records of `length` bytes: record i holds i in its
// first four bytes and one letter after them. Says why on stderr when it cannot.
inline bool WriteNumberedRecords(const std::string& path, const btrtest::FileSpec& spec,
                                 uint64_t count, std::size_t length) {
  std::string error;
  const bool written = btrtest::WriteBtrieveFile(
      path, spec,
      [&](uint64_t i, std::vector<uint8_t>& r) {
        if (i >= count) return false;
        r.assign(length, static_cast<uint8_t>('a' + i % 26));
        const uint32_t v = static_cast<uint32_t>(i);
        std::memcpy(&r[0], &v, sizeof v);
        return true;
      },
      nullptr, &error);
  if (!written) std::fprintf(stderr, "writing %s: %s\n", path.c_str(), error.c_str());
  return written;
}

// Writes `path` with `records` records unless it is there with at least `min_size` bytes.
// `extra_keys` more keys on the letters after the FLOAT (at 42, 50, ...: 8 bytes each,
// strings in orders unrelated to the physical one).
inline bool EnsureFile(const std::string& path, uint64_t records, uint64_t min_size,
                       bool quiet = false, int extra_keys = 0) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= min_size) return true;
  if (!quiet) std::printf("writing %s ...\n", path.c_str());
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k60;
  spec.page_size = 4096;
  spec.record_length = kRecordLength;
  const auto key = [](uint16_t offset, uint16_t length, uint8_t type) {
    btrtest::SegmentSpec s;
    s.offset = offset, s.length = length, s.flags = 0x0100 | 0x0001, s.type = type;
    return btrtest::KeySpec{{s}};
  };
  spec.keys = {key(0, 4, 3), key(4, 30, 11), key(34, 8, 2)};
  for (int k = 0; k < extra_keys; ++k)
    spec.keys.push_back(key(static_cast<uint16_t>(42 + 8 * k), 8, 0));
  btrtest::WriteReport report;
  std::string error;
  const auto source = [&](uint64_t i, std::vector<uint8_t>& r) {
    if (i >= records) return false;
    MakeRecord(i, r);
    return true;
  };
  if (!btrtest::WriteBtrieveFile(path, spec, source, &report, &error)) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  if (!quiet)
    std::printf("wrote %llu records, %llu bytes\n", (unsigned long long)report.records,
                (unsigned long long)report.file_size);
  return true;
}

}  // namespace bench
