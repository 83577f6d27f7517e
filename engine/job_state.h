// The job state: the list of files to check with their sizes and failure flags, its count and
// total size, and the two error counters of the current or last run.
//
// The front end owns it. The worker writes the counters and the failure flags; the front end
// reads them only inside a hand-over or when no run is active. It is large (the list has fixed
// room), so it lives on the heap: std::make_unique<JobState>().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace engine {

inline constexpr std::size_t kMaxFiles = 10000;

struct JobState {
  // Entries 1..FileCount of the list are valid; entry n is at index n - 1.
  std::array<std::string, kMaxFiles> FileNames;  // bare names, code page 1251
  std::array<int32_t, kMaxFiles> FileSizes{};    // as the directory search reports them
  std::array<bool, kMaxFiles> FileFailed{};      // the entry had an error in the run
  uint16_t ReadErrors = 0;                       // wraps from 65535 to 0
  uint16_t LogicalErrors = 0;                    // wraps from 65535 to 0
  uint32_t TotalSize = 0;                        // sum of FileSizes modulo 2^32
  uint16_t FileCount = 0;                        // 0..kMaxFiles
  // Matching entries that did not fit into the list at the last GetFiles; the front ends
  // tell the operator about them.
  uint32_t FilesLeftOut = 0;
};

}  // namespace engine
