// Records in the sequential format.
#include "salvage/sequential_writer.h"

#include <charconv>

namespace salvage {

// Frames records by length, so "Hello" becomes "5,Hello" and CR LF; to_chars is denied the
// buffer's last byte, which keeps room for the comma.
void SequentialWriter::Record(std::span<const uint8_t> record) {
  char head[24];
  const auto end = std::to_chars(head, head + sizeof head - 1, record.size()).ptr;
  *end = ',';
  out_.Write(std::string_view(head, static_cast<std::size_t>(end - head) + 1));
  out_.Write(record);
  out_.Write(std::string_view("\r\n"));
}

void SequentialWriter::Finish() {
  out_.Write(std::string_view("\x1A"));
}

}  // namespace salvage
