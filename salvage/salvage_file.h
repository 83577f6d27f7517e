// Salvage of one data file into a directory: NAME.seq with every record that any path still
// reaches (sequential_writer.h) and NAME.lost.txt with what could not be read (lost_list.h),
// both renamed into place only when complete. The data file is opened read-only by our engine,
// whatever engine the check used.
#pragma once

#include <cstdint>
#include <string>

namespace salvage {

// The outputs of data file `name` in `out_dir` (paths as the file system takes them).
std::string SequentialPath(const std::string& out_dir, const std::string& name);
std::string LostListPath(const std::string& out_dir, const std::string& name);

struct FileResult {
  bool opened = false;
  int16_t open_status = 0;  // our engine's status when it could not open the file
  uint64_t expected = 0;    // the header's record count
  uint64_t written = 0;
  uint64_t lost = 0;     // records reported lost one by one
  uint64_t missing = 0;  // the header's count less the records written, when above
  std::string error;     // why the outputs could not be written; then neither is there
};

// Salvages `data_path` into `out_dir` under its file name `name`. `shown` names the data file
// in the lost list.
FileResult SalvageFile(const std::string& data_path, const std::string& out_dir,
                       const std::string& name, const std::string& shown);

}  // namespace salvage
