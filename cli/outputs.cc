// OutputProblem: whether an output can be made, from stat and access.
#include "cli/outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace cli {
namespace {

std::string Reason(int error) {
  return std::strerror(error);
}

// The directory that holds `path`: everything before its last '/', "/" for a name at the
// root, "." for a bare name.
std::string HoldingDirectory(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return trimmed.substr(0, slash);
}

}  // namespace

std::string OutputProblem(const Output& output) {
  const bool directory = output.kind == Output::Kind::kDirectory;
  const std::string what = output.option + ": cannot create " +
                           (directory ? "directory " : "file ") + output.path + ": ";
  if (output.path.empty()) return output.option + ": the name is empty";
  if (!directory && output.path.back() == '/') return what + Reason(EISDIR);
  struct stat st {};
  if (::stat(output.path.c_str(), &st) == 0) {
    if (directory != S_ISDIR(st.st_mode)) return what + Reason(directory ? ENOTDIR : EISDIR);
    // Writing into a directory takes search permission as well.
    if (::faccessat(AT_FDCWD, output.path.c_str(), directory ? W_OK | X_OK : W_OK, AT_EACCESS) != 0)
      return what + Reason(errno);
    return "";
  }
  if (errno != ENOENT) return what + Reason(errno);
  const std::string holder = HoldingDirectory(output.path);
  struct stat hs {};
  if (::stat(holder.c_str(), &hs) != 0) return what + Reason(errno);
  if (!S_ISDIR(hs.st_mode)) return what + Reason(ENOTDIR);
  if (::faccessat(AT_FDCWD, holder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return what + Reason(errno);
  return "";
}

std::string FirstOutputProblem(const std::vector<Output>& outputs) {
  for (const Output& output : outputs)
    if (std::string problem = OutputProblem(output); !problem.empty()) return problem;
  return "";
}

}  // namespace cli
