// OutputProblem: whether an output can be made, from stat and access.
#include "cli/outputs.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/dir_search.h"
#include "platform/files.h"

namespace cli {
namespace {

std::string Reason(int error) {
  return std::strerror(error);
}

bool IsDelimiter(char c) {
  return plat::kPathDelimiters.find(c) != std::string_view::npos;
}

// The directory that holds `path`: everything before its last delimiter, the delimiter itself
// for a name at the root, "." for a bare name.
std::string HoldingDirectory(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && IsDelimiter(trimmed.back())) trimmed.pop_back();
  const std::size_t slash = trimmed.find_last_of(plat::kPathDelimiters);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return trimmed.substr(0, 1);
  // "C:\name": the root of drive C, not the current directory of drive C.
  if (slash == 2 && trimmed[1] == ':' && plat::kPathDelimiters.size() > 1)
    return trimmed.substr(0, 3);
  return trimmed.substr(0, slash);
}

}  // namespace

std::string OutputProblem(const Output& output) {
  const bool directory = output.kind == Output::Kind::kDirectory;
  const std::string what = output.option + ": cannot create " +
                           (directory ? "directory " : "file ") + output.path + ": ";
  if (output.path.empty()) return output.option + ": the name is empty";
  if (!directory && IsDelimiter(output.path.back())) return what + Reason(EISDIR);
  plat::FileStatus st;
  if (plat::StatusOf(output.path, st)) {
    if (directory != st.directory) return what + Reason(directory ? ENOTDIR : EISDIR);
    if (const int error = plat::WriteAccess(output.path, directory); error != 0)
      return what + Reason(error);
    return "";
  }
  if (errno != ENOENT) return what + Reason(errno);
  const std::string holder = HoldingDirectory(output.path);
  plat::FileStatus hs;
  if (!plat::StatusOf(holder, hs)) return what + Reason(errno);
  if (!hs.directory) return what + Reason(ENOTDIR);
  if (const int error = plat::WriteAccess(holder, /*directory=*/true); error != 0)
    return what + Reason(error);
  return "";
}

std::string FirstOutputProblem(const std::vector<Output>& outputs) {
  for (const Output& output : outputs)
    if (std::string problem = OutputProblem(output); !problem.empty()) return problem;
  return "";
}

}  // namespace cli
