// The file calls over POSIX: open, pread, preadv, fstat, opendir.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/files.h"

namespace plat {
namespace {

// ReadPart is handed to preadv as it stands.
static_assert(sizeof(ReadPart) == sizeof(iovec));
static_assert(offsetof(ReadPart, data) == offsetof(iovec, iov_base));
static_assert(offsetof(ReadPart, size) == offsetof(iovec, iov_len));

void Fill(const struct stat& st, FileStatus& out) {
  out.regular = S_ISREG(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
  out.size = static_cast<uint64_t>(st.st_size);
  out.device = static_cast<uint64_t>(st.st_dev);
  out.file_id = static_cast<uint64_t>(st.st_ino);
}

// strerror is not thread-safe. Both strerror_r flavours are handled: GNU returns the text,
// XSI fills the buffer.
[[maybe_unused]] const char* ReasonText(int rc, const char* buf) {
  return rc == 0 ? buf : "unknown error";
}
[[maybe_unused]] const char* ReasonText(const char* text, const char*) {
  return text;
}

}  // namespace

int OpenForReading(const std::string& os_path) {
  return ::open(os_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int OpenStream(const std::string& os_path) {
  return ::open(os_path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
}

int64_t ReadSome(int fd, void* out, std::size_t length) {
  ssize_t n = 0;
  do {
    n = ::read(fd, out, length);
  } while (n < 0 && errno == EINTR);
  return n;
}

int CreateForWriting(const std::string& os_path, unsigned mode) {
  return ::open(os_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY,
                static_cast<mode_t>(mode));
}

int CreateUnique(std::string& path_template) {
  return ::mkostemp(path_template.data(), O_CLOEXEC);
}

bool SetPermissions(int fd, unsigned mode) {
  return ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
}

// umask() can only be read by changing it, which would race with files other threads create
// meanwhile: the kernel's status of the process says it.
unsigned ProcessUmask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  unsigned mask = 022;
  if (status != nullptr) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr)
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    std::fclose(status);
  }
  return mask;
}

bool SyncFile(int fd) {
  return ::fsync(fd) == 0;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveFile(const std::string& os_path) {
  return ::unlink(os_path.c_str()) == 0;
}

int WriteAccess(const std::string& os_path, bool directory) {
  // Writing into a directory takes search permission as well.
  return ::faccessat(AT_FDCWD, os_path.c_str(), directory ? W_OK | X_OK : W_OK, AT_EACCESS) == 0
             ? 0
             : errno;
}

int CloseFile(int fd) {
  return ::close(fd);
}

bool StatusOf(const std::string& os_path, FileStatus& out) {
  struct stat st {};
  if (::stat(os_path.c_str(), &st) != 0) return false;
  Fill(st, out);
  return true;
}

bool StatusOf(int fd, FileStatus& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  Fill(st, out);
  return true;
}

bool EntryStatusOf(const std::string& os_path, FileStatus& out) {
  struct stat st;
  if (::lstat(os_path.c_str(), &st) != 0) return false;
  Fill(st, out);
  return true;
}

bool EntryExists(const std::string& os_path) {
  struct stat st;
  return ::lstat(os_path.c_str(), &st) == 0;
}

int64_t ReadAt(int fd, void* out, std::size_t length, uint64_t offset) {
  ssize_t n = 0;
  do {
    n = ::pread(fd, out, length, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

int64_t ReadPartsAt(int fd, const ReadPart* parts, int count, uint64_t offset) {
  ssize_t n = 0;
  do {
    n = ::preadv(fd, reinterpret_cast<const iovec*>(parts), count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

int64_t WriteSome(int fd, const void* bytes, std::size_t length) {
  ssize_t n = 0;
  do {
    n = ::write(fd, bytes, length);
  } while (n < 0 && errno == EINTR);
  return n;
}

std::string ErrorText(int error) {
  char buf[256] = {};
  return ReasonText(strerror_r(error, buf, sizeof buf), buf);
}

int DirectoryReadable(const std::string& os_path) {
  struct stat st {};
  if (::stat(os_path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  DIR* dir = ::opendir(os_path.c_str());
  if (dir == nullptr) return errno;
  // Reading, not only opening, fails on some file systems; an entry is enough to tell.
  errno = 0;
  const bool read_failed = ::readdir(dir) == nullptr && errno != 0;
  const int error = errno;
  ::closedir(dir);
  return read_failed ? error : 0;
}

bool ListDirectory(const std::string& os_path, const DirectoryFilter& wanted,
                   const DirectoryVisitor& entry) {
  DIR* d = opendir(os_path.c_str());
  if (d == nullptr) return false;
  const int dfd = dirfd(d);
  // A read error part-way ends the listing with what was read so far; the caller has no way
  // to report it, and the original search behaved the same.
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (!wanted(name)) continue;
    // stat follows a symbolic link, so a link shows its target's kind and size; a dangling
    // link (or an entry gone since readdir) stays in the list as a file of size 0.
    struct stat st;
    bool is_directory = false;
    int64_t size = 0;
    if (fstatat(dfd, e->d_name, &st, 0) == 0) {
      is_directory = S_ISDIR(st.st_mode);
      if (!is_directory) size = static_cast<int64_t>(st.st_size);
    }
    entry(name, is_directory, size);
  }
  closedir(d);
  return true;
}

}  // namespace plat
