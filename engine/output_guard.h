// The save guard: a protocol or an error list is never written over a data file.
//
// Both front ends ask it before they create an output file: the command line for --save and
// --errors before the run starts, the window before its save. Writing goes by path, so a
// symbolic link, a hard link or another spelling of a data file's path would replace the data
// file itself; the guard compares files, not names.
#pragma once

#include <string>
#include <string_view>

#include "engine/job_state.h"

namespace engine {

// True when writing to `output_os_path` would replace or truncate:
//   - one of the listed files, entries 1..FileCount of `job` in `directory` (the same device
//     and inode, symbolic links followed), whether or not it reads as a data file;
//   - `directory` itself;
//   - any other existing file that our engine opens as a Btrieve data file, or whose first
//     bytes are those of one (a damaged data file is still somebody's data).
// A path that does not exist yet, a device such as /dev/null, and a text file such as the
// protocol of an earlier run are free to be written.
//
// `output_os_path`: the output's path as the file system takes it (the path the file is then
// created by). `directory`: the checked directory in the system's text (code page 1251), as
// the run takes it; the listed names are joined to it and turned into the file system's paths
// as the run does. `job`: the list the run checks, or checked.
bool WritesOverDataFile(const std::string& output_os_path, std::string_view directory,
                        const JobState& job);

}  // namespace engine
