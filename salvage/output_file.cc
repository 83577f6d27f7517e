// Output under a temporary name, renamed when complete.
#include "salvage/output_file.h"

#include <cerrno>
#include <cstring>

#include "platform/dir_search.h"
#include "platform/files.h"

namespace salvage {
namespace {

constexpr std::size_t kBufferBytes = 1 << 20;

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
  // Beside the output, in the same directory: the rename stays on its file system.
  const std::size_t slash = final_path.find_last_of(plat::kPathDelimiters);
  const std::string dir = slash == std::string::npos ? std::string(".") + plat::kPathDelimiter
                                                     : final_path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? final_path : final_path.substr(slash + 1);
  // A dot name, so that a file left behind by a killed run is neither listed nor taken for the
  // output itself.
  std::string temp = dir + "." + name + ".tmp-XXXXXX";
  const int fd = plat::CreateUnique(temp);
  if (fd < 0) {
    Fail("create", errno);
    return false;
  }
  fd_ = fd;
  temp_path_ = temp;
  if (!plat::SetPermissions(fd_, mode & 0777 & ~plat::ProcessUmask())) {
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
    const int64_t n = plat::WriteSome(fd_, buffer_.data() + done, buffer_.size() - done);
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
  if (error_.empty() && !plat::SyncFile(fd_)) Fail("write", errno);
  if (fd_ >= 0 && plat::CloseFile(fd_) != 0) Fail("write", errno);
  fd_ = -1;
  if (!error_.empty()) {
    Abandon();
    return false;
  }
  return true;
}

bool OutputFile::Publish() {
  if (error_.empty() && (temp_path_.empty() || fd_ >= 0)) Fail("rename to", EBADF);
  if (error_.empty() && !plat::RenameReplacing(temp_path_, final_path_)) Fail("rename to", errno);
  if (!error_.empty()) {
    Abandon();
    return false;
  }
  temp_path_.clear();
  return true;
}

void OutputFile::Abandon() {
  if (fd_ >= 0) plat::CloseFile(fd_);
  fd_ = -1;
  if (!temp_path_.empty()) plat::RemoveFile(temp_path_);
  temp_path_.clear();
  buffer_.clear();
}

}  // namespace salvage
