// A file written under a temporary name beside its final one and renamed to it only when
// complete: a run that is interrupted, or a disk that fills, leaves nothing under the final
// name. Writes are buffered; the first failure is kept, and every later write is a no-op.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace salvage {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file for `final_path` in the same directory, with permission bits
  // `mode` (before the umask). False with error() set.
  bool Create(const std::string& final_path, unsigned mode);
  void Write(std::span<const uint8_t> bytes);
  void Write(std::string_view text) {
    Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Flushes, syncs and closes the file: false with error() set (the temporary file removed).
  bool Complete();
  // Renames a completed file to its final name: false with error() set (removed).
  bool Publish();
  // Removes the temporary file: nothing of it is left.
  void Abandon();

  bool failed() const { return !error_.empty(); }
  // What failed, naming the final file.
  const std::string& error() const { return error_; }

 private:
  void Fail(const char* what, int error);
  bool Flush();

  int fd_ = -1;
  std::string final_path_;
  std::string temp_path_;
  std::vector<uint8_t> buffer_;
  std::string error_;
};

}  // namespace salvage
