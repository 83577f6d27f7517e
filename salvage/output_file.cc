// Output under a temporary name, renamed when complete.
#include "salvage/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace salvage {
namespace {

constexpr std::size_t kBufferBytes = 1 << 20;

// The process's umask, read without setting it: umask() can only be read by changing it, which
// would race with files other threads create meanwhile.
mode_t ProcessUmask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  unsigned mask = 022;
  if (status != nullptr) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr)
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    std::fclose(status);
  }
  return static_cast<mode_t>(mask);
}

}  // namespace

OutputFile::~OutputFile() {
  Abandon();
}

void OutputFile::Fail(const char* what, int error) {
  if (error_.empty())
    error_ = std::string("cannot ") + what + " " + final_path_ + ": " + std::strerror(error);
}

bool OutputFile::Create(const std::string& final_path, unsigned mode) {
  final_path_ = final_path;
  const std::size_t slash = final_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : final_path.substr(0, slash);
  const std::string name = slash == std::string::npos ? final_path : final_path.substr(slash + 1);
  // A dot name, so that a file left behind by a killed run is neither listed nor taken for the
  // output itself.
  std::string temp = dir + "/." + name + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    Fail("create", errno);
    return false;
  }
  fd_ = fd;
  temp_path_ = temp;
  if (::fchmod(fd_, static_cast<mode_t>(mode & 0777 & ~ProcessUmask())) != 0) {
    Fail("create", errno);
    Abandon();
    return false;
  }
  buffer_.reserve(kBufferBytes);
  return true;
}

bool OutputFile::Flush() {
  std::size_t done = 0;
  while (done < buffer_.size() && error_.empty()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Fail("write", n < 0 ? errno : ENOSPC);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return error_.empty();
}

void OutputFile::Write(std::span<const uint8_t> bytes) {
  if (fd_ < 0 || !error_.empty()) return;
  if (buffer_.size() + bytes.size() > kBufferBytes && !Flush()) return;
  if (bytes.size() >= kBufferBytes) {
    buffer_.assign(bytes.begin(), bytes.end());
    Flush();
    return;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

bool OutputFile::Complete() {
  if (fd_ < 0 && error_.empty()) Fail("write", EBADF);
  if (error_.empty()) Flush();
  // A disk that fills may tell only when the data goes out.
  if (error_.empty() && ::fsync(fd_) != 0) Fail("write", errno);
  if (fd_ >= 0 && ::close(fd_) != 0) Fail("write", errno);
  fd_ = -1;
  if (!error_.empty()) {
    Abandon();
    return false;
  }
  return true;
}

bool OutputFile::Publish() {
  if (error_.empty() && (temp_path_.empty() || fd_ >= 0)) Fail("rename to", EBADF);
  if (error_.empty() && ::rename(temp_path_.c_str(), final_path_.c_str()) != 0)
    Fail("rename to", errno);
  if (!error_.empty()) {
    Abandon();
    return false;
  }
  temp_path_.clear();
  return true;
}

void OutputFile::Abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
  buffer_.clear();
}

}  // namespace salvage
