// Gathers every record of an open file that some path still reaches: first the physical order,
// going on at the next page after one that cannot be read and at the next record after one that
// cannot; then every key's index, whose entries lead to records the physical order did not
// write (a data page whose own header is damaged still has its slots read, each record checked
// against its entry's key). Each record is handed out once, by its address; what is lost is
// reported as it is met. Memory: three bits per slot of the file (written, reported lost, met in
// a chain) and the path of an index walk.
#pragma once

#include <cstdint>
#include <span>

#include "btrfile/key_spec.h"

namespace btrfile {
class OpenFile;
}

namespace salvage {

// Something that could not be read.
struct Loss {
  enum class Kind : uint8_t {
    kDataPage,      // a data page: `page`, records `first_record` on, at most `slots` of them
    kTableRest,     // 6.x: the allocation table from logical page `page` on cannot be read
    kPagesPastEnd,  // 5.x: the header counts `first_record` pages, the file ends before `page`
    kRecord,        // the record at `address` (`key` -1: `first_record` in physical order)
    kIndexPage,     // key `key`: index page `page` cannot be entered
    kIndex,         // key `key`: its definition describes no index this reader can walk
    kChain,         // key `key`: its duplicate chain breaks at `address`
  };
  Kind kind = Kind::kRecord;
  int key = -1;
  uint32_t page = 0;
  btrfile::RecordAddress address = 0;
  uint64_t first_record = 0;  // from 1
  uint16_t slots = 0;
  int16_t status = 0;
};

class Findings {
 public:
  virtual ~Findings() = default;
  // A record, whole (fixed part, then variable part): false stops the gathering.
  virtual bool Record(std::span<const uint8_t> record) = 0;
  virtual void Lost(const Loss& loss) = 0;
};

struct Totals {
  uint64_t expected = 0;       // the header's record count
  uint64_t physical = 0;       // records written in physical order
  uint64_t through_index = 0;  // records only an index led to
  uint64_t records_lost = 0;   // records reported lost one by one
  uint64_t pages_lost = 0;     // data pages that could not be read at all
  bool stopped = false;        // the findings stopped it
  uint64_t written() const { return physical + through_index; }
};

// Totals of the run; the findings get everything as it is met.
Totals Gather(btrfile::OpenFile& file, Findings& findings);

}  // namespace salvage
