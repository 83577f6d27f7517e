// The list of what a salvage could not read, for a person: plain UTF-8 lines, one per damaged
// data page (with the records it would hold), per record that cannot be read, per index page
// or chain that breaks, then the header's record count against the records salvaged, and a
// summary line.
#pragma once

#include <cstdint>
#include <string>

#include "salvage/gather.h"
#include "salvage/output_file.h"

namespace salvage {

class LostList {
 public:
  // `source`: the data file as its name is shown; `page_size` places record addresses.
  LostList(OutputFile& out, const std::string& source, uint32_t page_size);
  void Add(const Loss& loss);
  // The file could not be opened at all (our engine's status).
  void NotOpened(int16_t status);
  // The header marks the file as left in the middle of a change.
  void UnfinishedChange();
  void Finish(const Totals& totals);

 private:
  void Line(const std::string& text);
  std::string Where(uint64_t address) const;

  OutputFile& out_;
  uint32_t page_size_;
};

}  // namespace salvage
