// The command line's --salvage: the checks of its directory and outputs before the run, and the
// salvager the worker calls after each file's check.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file_salvager.h"
#include "engine/job_state.h"

namespace cli {

// Why the salvage into `out_dir` (a path as the file system takes it) cannot go ahead; empty
// when it can. `out_dir` must be an existing, writable directory that is not the checked one
// (`directory`, code page 1251 as the run takes it); no output of a listed file may exist
// unless `force`, and none may be a data file (engine::WritesOverDataFile), forced or not.
std::string SalvageProblem(const std::string& out_dir, std::string_view directory,
                           const engine::JobState& job, bool force);

// Salvages each file into its directory with our own engine, whichever engine checks it.
class Salvager final : public engine::FileSalvager {
 public:
  explicit Salvager(std::string out_dir) : out_dir_(std::move(out_dir)) {}
  engine::SalvageReport Salvage(const std::string& path) override;
  // One message per file whose outputs could not be written.
  std::vector<std::string> Failures() const;

 private:
  std::string out_dir_;
  mutable std::mutex mutex_;
  std::vector<std::string> failures_;
};

}  // namespace cli
