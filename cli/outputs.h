// The files and directories a run writes besides standard output, judged at set-up.
//
// Every option that names an output adds it to one list in main(); the list is checked
// before the run's list of files is checked (exit 2, the reason named), so that an output
// that cannot be made is found before the first data file is opened rather than after the
// whole check. The front end that writes an output creates it when the run's list is built,
// before the worker starts; a failure then ends the set-up as well (OutputError).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

struct Output {
  enum class Kind {
    kFile,       // created anew or emptied
    kDirectory,  // created when missing, its files written into it
  };
  std::string option;  // "--save", as the message names it
  std::string path;    // as the file system takes it
  Kind kind = Kind::kFile;
};

// An output that could not be created at set-up; what() is one line for standard error.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why `output` cannot be made, as one line naming its option, its path and the system's
// reason; empty when it can. Creates nothing and opens nothing: it decides from the file
// system's answers for the path and for the directory that would hold it (a missing
// directory, a read-only file system, no permission, an empty name, a directory where a file
// is asked for). Making it can still fail afterwards; the creation reports that.
std::string OutputProblem(const Output& output);

// The first problem of `outputs`, in their order; empty when there is none.
std::string FirstOutputProblem(const std::vector<Output>& outputs);

}  // namespace cli
