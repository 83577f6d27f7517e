// The save guard: comparing the output with the checked files, and asking our engine whether
// the file there is a data file.
#include "engine/output_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "btrfile/fcr_parser.h"
#include "platform/dir_search.h"
#include "platform/os_path.h"
#include "platform/regular_file.h"

namespace engine {
namespace {

// Enough for the family and page size of either family's first page.
constexpr std::size_t kHeadSize = 512;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool SameFileAs(const struct stat& output, const std::string& os_path) {
  struct stat other {};
  return ::stat(os_path.c_str(), &other) == 0 && SameFile(output, other);
}

// Whether the regular file at `os_path` starts as a data file of our engine's families does,
// or as a later 6.x-style format ("FC"), which our engine refuses to read but which is data
// all the same. Every file our engine opens passes this; so does a data file too damaged to
// open. A non-empty file that cannot be read cannot be shown to be anything else.
bool StartsAsDataFile(const std::string& os_path, const struct stat& st) {
  if (st.st_size == 0) return false;
  // Opened only as the regular file that stat saw: a FIFO or device swapped in meanwhile is
  // not opened (which has effects) nor read; the write then goes to it as it would have.
  const plat::RegularFile opened = plat::OpenRegularFile(os_path);
  if (opened.not_regular) return false;
  const int fd = opened.fd;
  if (fd < 0) return true;
  if (opened.st.st_dev != st.st_dev || opened.st.st_ino != st.st_ino) {
    ::close(fd);
    return true;  // another file than the one judged: it cannot be shown to be no data
  }
  std::vector<uint8_t> head(kHeadSize);
  ssize_t got = -1;
  do {
    got = ::pread(fd, head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got < 0) return true;
  head.resize(static_cast<std::size_t>(got));
  if (head.size() >= 2 && head[0] == 'F' && head[1] == 'C') return true;
  btrfile::Family family{};
  uint16_t page_size = 0;
  return btrfile::DetectFamily(head, family, page_size) == 0;
}

}  // namespace

bool WritesOverDataFile(const std::string& output_os_path, std::string_view directory,
                        const JobState& job) {
  struct stat output {};
  // Nothing there (or nothing reachable): the write creates a new file or fails on its own.
  if (::stat(output_os_path.c_str(), &output) != 0) return false;
  const std::string dir(directory);
  if (SameFileAs(output, plat::OsPath(dir))) return true;
  for (std::size_t i = 0; i < job.FileCount; ++i) {
    std::string listed = dir;
    listed += plat::kPathDelimiter;
    listed += job.FileNames[i];
    if (SameFileAs(output, plat::OsPath(listed))) return true;
  }
  // A device or a pipe holds no data file; writing into another directory fails unharmed.
  if (!S_ISREG(output.st_mode)) return false;
  return StartsAsDataFile(output_os_path, output);
}

}  // namespace engine
