// "Сохранить как ...": writes the protocol into a text file, at once or line by line.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// A protocol file written as its lines come, so that a long protocol is never held whole:
// each line followed by CR LF, bytes unchanged (code page 1251), through a small buffer.
// Failures throw std::runtime_error with a UTF-8 message naming the path and the system's
// reason; after a failed write the file keeps what was written before, and the message says
// how much that was.
class ProtocolWriter {
 public:
  // Creates `path_utf8` or empties it.
  explicit ProtocolWriter(const std::string& path_utf8);
  ~ProtocolWriter();  // closes the file; a failure not yet reported by Finish goes unreported
  ProtocolWriter(const ProtocolWriter&) = delete;
  ProtocolWriter& operator=(const ProtocolWriter&) = delete;

  void Append(std::string_view line);
  // Writes what is buffered and closes the file; a late write error of the close counts.
  void Finish();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes every line followed by CR LF, bytes unchanged (code page 1251), nothing before or
// after, creating `path_utf8` or replacing its contents. Throws std::runtime_error with a UTF-8
// message naming the path and the system's reason when the file cannot be created or a write
// fails; after a failed write the file keeps what was written before, and the message says
// how much that was.
void SaveProtocol(const std::string& path_utf8, const std::vector<std::string>& lines);

}  // namespace engine
