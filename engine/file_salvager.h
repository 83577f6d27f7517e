// What a run does with each file after its check when the front end asks for a salvage (our
// addition): the front end hands one to the worker through the settings, and the worker calls
// it on its own thread once the file's check is done, then posts the file's salvage line.
#pragma once

#include <string>

#include "engine/file_report.h"

namespace engine {

class FileSalvager {
 public:
  virtual ~FileSalvager() = default;
  // Salvages the file at `path` (code page 1251, as the run names it), to the end even when a
  // stop is asked meanwhile. Returns what was written; an empty `output` when nothing could be.
  virtual SalvageReport Salvage(const std::string& path) = 0;
};

}  // namespace engine
