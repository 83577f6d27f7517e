// --salvage: its refusals before the run, and each file's salvage during it.
#include "cli/salvage_outputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/output_guard.h"
#include "platform/dir_search.h"
#include "platform/os_path.h"
#include "salvage/salvage_file.h"

namespace cli {
namespace {

// The file name of an OS path.
std::string BaseName(const std::string& os_path) {
  // Without a slash npos is returned, and the whole path is the name.
  const std::size_t slash = os_path.rfind('/');
  return slash == std::string::npos ? os_path : os_path.substr(slash + 1);
}

}  // namespace

// Returns the first problem found and changes nothing on disk. The directory is judged first, then
// both outputs of each listed file.
std::string SalvageProblem(const std::string& out_dir, std::string_view directory,
                           const engine::JobState& job, bool force) {
  struct stat out {
  }, checked{};
  if (::stat(out_dir.c_str(), &out) != 0 || !S_ISDIR(out.st_mode))
    return "no directory " + out_dir + " to salvage into";
  if (::access(out_dir.c_str(), W_OK | X_OK) != 0)
    return "cannot write into " + out_dir + ": " + std::strerror(errno);
  const std::string checked_os = plat::OsPath(directory);
  // Compares device and inode, so another spelling of the path or a symbolic link to the same
  // directory is recognised.
  if (::stat(checked_os.c_str(), &checked) == 0 && checked.st_dev == out.st_dev &&
      checked.st_ino == out.st_ino)
    return "refusing to salvage into the checked directory: " + out_dir;
  for (std::size_t i = 0; i < job.FileCount; ++i) {
    std::string listed(directory);
    listed += plat::kPathDelimiter;
    listed += job.FileNames[i];
    // Derived the same way as in Salvage, so that the names tested here are the ones written
    // later.
    const std::string name = BaseName(plat::OsPath(listed));
    for (const std::string& output :
         {salvage::SequentialPath(out_dir, name), salvage::LostListPath(out_dir, name)}) {
      // Comes before the test for existence, and force has no say in it.
      if (engine::WritesOverDataFile(output, directory, job))
        return "refusing to write a salvage over a data file: " + output;
      struct stat st {};
      // lstat looks at a symbolic link itself, so a link is refused below as no regular file, even
      // when its target is one.
      if (::lstat(output.c_str(), &st) != 0) continue;
      if (!S_ISREG(st.st_mode)) return "refusing to replace what is not a file: " + output;
      if (!force) return "the salvage output exists (--force replaces it): " + output;
    }
  }
  return "";
}

// The salvage itself runs without the lock, which guards only failures_. A failure is recorded
// there and gives a default report instead of an exception.
engine::SalvageReport Salvager::Salvage(const std::string& path) {
  const std::string os_path = plat::OsPath(path);
  const std::string name = BaseName(os_path);
  const salvage::FileResult result = salvage::SalvageFile(os_path, out_dir_, name, os_path);
  engine::SalvageReport report;
  if (!result.error.empty()) {
    const std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back(result.error);
    return report;
  }
  report.records_written = static_cast<int64_t>(result.written);
  report.records_expected = static_cast<int64_t>(result.expected);
  // The larger count, not the sum: lost 2 and missing 5 report 5.
  report.records_lost = static_cast<int64_t>(std::max(result.lost, result.missing));
  report.output = salvage::SequentialPath(out_dir_, name);
  return report;
}

std::vector<std::string> Salvager::Failures() const {
  // The copy is made under the lock, so a concurrent Salvage cannot change the list meanwhile.
  const std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

}  // namespace cli
