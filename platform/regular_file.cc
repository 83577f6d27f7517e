// OpenRegularFile: stat first, open only a regular file, and check that the one opened is it.
#include "platform/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace plat {

RegularFile OpenRegularFile(const std::string& os_path) {
  RegularFile out;
  struct stat first {};
  if (::lstat(os_path.c_str(), &first) != 0) {
    out.error = errno;
    return out;
  }
  const bool link = S_ISLNK(first.st_mode);
  if (link && ::stat(os_path.c_str(), &first) != 0) {
    out.error = errno;
    return out;
  }
  if (!S_ISREG(first.st_mode)) {
    out.not_regular = true;
    return out;
  }
  // O_NONBLOCK: should a FIFO be swapped in all the same, the open does not wait for a writer.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (!link) flags |= O_NOFOLLOW;
  const int fd = ::open(os_path.c_str(), flags);
  if (fd < 0) {
    // A link where a file was: not the entry that was judged.
    if (errno == ELOOP && !link)
      out.not_regular = true;
    else
      out.error = errno;
    return out;
  }
  if (::fstat(fd, &out.st) != 0) {
    out.error = errno;
    ::close(fd);
    return out;
  }
  if (!S_ISREG(out.st.st_mode) || out.st.st_dev != first.st_dev || out.st.st_ino != first.st_ino) {
    ::close(fd);
    out.not_regular = true;
    return out;
  }
  out.fd = fd;
  return out;
}

}  // namespace plat
