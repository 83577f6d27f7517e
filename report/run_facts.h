// What the reports for machines say of a run besides its files: how it was asked for, and how
// it ended.
#pragma once

#include <optional>
#include <string>

#include "engine/check_settings.h"

namespace report {

struct RunFacts {
  std::string program = "btrcheck";
  std::string version;
  std::string directory;  // the checked directory, code page 1251, as the run takes it
  std::string mask;       // as given, the terminal's bytes
  engine::CheckSettings settings;
  std::optional<std::string> engine_library;  // the vendor's library, when the calls go there
  double started = 0;                         // seconds since the epoch
};

struct RunEnd {
  int exit_status = 0;
  int stop_signal = 0;  // the signal that stopped the run, 0 when it was not stopped
  bool incomplete = false;
  double ended = 0;     // seconds since the epoch
  double duration = 0;  // seconds, from a steady clock
};

// What the run's files added up to, as their reports told it.
struct RunTally {
  uint64_t files_checked = 0;
};

}  // namespace report
