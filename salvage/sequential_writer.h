// The vendor's sequential format, the one its load utility takes: each record as its length in
// ASCII decimal digits, a comma, exactly that many bytes, then CR LF; one byte 0x1A at the end.
// The length delimits a record, so records may hold any bytes, line ends and 0x1A included.
#pragma once

#include <cstdint>
#include <span>

#include "salvage/output_file.h"

namespace salvage {

class SequentialWriter {
 public:
  explicit SequentialWriter(OutputFile& out) : out_(out) {}
  void Record(std::span<const uint8_t> record);
  // The end-of-file byte; the caller commits the file.
  void Finish();

 private:
  OutputFile& out_;
};

}  // namespace salvage
