// The job state: the list of files to check with their sizes and failure flags, its count and
// total size, and the two error counters of the current or last run.
//
// Counts and sizes are wide enough never to wrap: a run of 65536 findings or a file above
// 2 GiB is counted and shown as it is, and the summary's list of failed files and the exit
// status of the command line never read a wrapped count as none.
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
  std::array<int64_t, kMaxFiles> FileSizes{};    // bytes, as the directory search reports them
  std::array<bool, kMaxFiles> FileFailed{};      // the entry had an error in the run
  uint64_t ReadErrors = 0;
  uint64_t LogicalErrors = 0;
  // Our addition: findings of the structure check (CheckSettings::Deep).
  uint64_t StructureErrors = 0;
  uint64_t TotalSize = 0;  // sum of FileSizes
  uint32_t FileCount = 0;  // 0..kMaxFiles
  // Matching entries that did not fit into the list at the last GetFiles; the front ends
  // tell the operator about them.
  uint32_t FilesLeftOut = 0;
};

}  // namespace engine
