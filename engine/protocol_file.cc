// Writing the protocol through the system's own file calls, so that every failure has its
// errno.
#include "engine/protocol_file.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/files.h"

namespace engine {
namespace {

// strerror is not thread-safe, and the worker may be formatting errors at the same time.
std::string Reason(int err) {
  return plat::ErrorText(err);
}

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) plat::CloseFile(fd_);
  }
  int fd() const { return fd_; }
  // Closing reports late write errors of some file systems (NFS, quota); they count.
  int Close() {
    const int rc = plat::CloseFile(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

class Writer {
 public:
  Writer(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  void Append(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kChunk) Flush();
    if (bytes.size() >= kChunk)
      WriteAll(bytes);
    else
      buffer_.append(bytes);
  }

  void Flush() {
    WriteAll(buffer_);
    buffer_.clear();
  }

  [[noreturn]] void Fail(int err) const {
    throw std::runtime_error("write error on " + path_ + ": " + Reason(err) + "; the file keeps " +
                             std::to_string(written_) + " bytes written before the error");
  }

 private:
  static constexpr std::size_t kChunk = 1 << 16;

  void WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const int64_t n = plat::WriteSome(fd_, bytes.data(), bytes.size());
      if (n < 0) Fail(errno);
      if (n == 0) Fail(EIO);  // no progress and no reason: do not spin
      written_ += static_cast<std::size_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  const std::string path_;
  int fd_;
  std::string buffer_;
  std::size_t written_ = 0;
};

}  // namespace

class ProtocolWriter::Impl {
 public:
  explicit Impl(const std::string& path)
      : file_(plat::CreateForWriting(path)), writer_(path, file_.fd()) {
    if (file_.fd() < 0)
      throw std::runtime_error("cannot create file " + path + ": " + Reason(errno));
  }

  void Append(std::string_view line) {
    writer_.Append(line);
    writer_.Append("\r\n");
  }

  void Finish() {
    writer_.Flush();
    if (file_.Close() != 0) writer_.Fail(errno);
  }

 private:
  File file_;
  Writer writer_;
};

ProtocolWriter::ProtocolWriter(const std::string& path_utf8)
    : impl_(std::make_unique<Impl>(path_utf8)) {}

ProtocolWriter::~ProtocolWriter() = default;

void ProtocolWriter::Append(std::string_view line) {
  impl_->Append(line);
}

void ProtocolWriter::Finish() {
  impl_->Finish();
}

void SaveProtocol(const std::string& path_utf8, const std::vector<std::string>& lines) {
  ProtocolWriter writer(path_utf8);
  for (const auto& line : lines) writer.Append(line);
  writer.Finish();
}

}  // namespace engine
