// Writes Btrieve 5.x and 6.x data files for tests and benchmarks: FCR, key definitions, ACS
// pages, data pages and variable pages with fragment chains, but no index pages (our engine
// builds key order from the records). Knobs damage a file on purpose.
//
// The layout mirrors the real sample files: 6.x slot = 2-byte usage count, fixed part,
// variable pointer (variable-length files), 8 bytes per key with linked duplicates; 5.x the
// same without the usage count. A 5.x record whose bytes after the first four are all zero
// reads back as a never-used slot, as in a real file; give such records another shape.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace btrtest {

enum class Format { k5x, k60, k61 };

// Tests print a format by its name.
inline void PrintTo(Format f, std::ostream* os) {
  *os << (f == Format::k5x ? "5.x" : f == Format::k60 ? "6.0" : "6.1");
}

struct SegmentSpec {
  uint16_t offset = 0;  // 0-based in the record
  uint16_t length = 0;
  uint16_t flags = 0;  // as stored; kKeySegmented is set for every segment but a key's last
  uint8_t type = 0;    // extended type (with flag 0x0100)
  uint8_t null_value = 0;
  uint32_t distinct = 0;  // distinct values stored in the definition
  int acs = -1;           // index into FileSpec::acs of the segment's own ACS (6.x), or -1
};

struct KeySpec {
  std::vector<SegmentSpec> segments;
};

struct AcsSpec {
  std::string name;  // up to 8 characters
  std::array<uint8_t, 256> table{};
};

// Damage on purpose. Data pages and records are counted from 0 in physical order.
struct Damage {
  uint64_t truncate_bytes = 0;                       // cut this many bytes off the end
  std::optional<uint64_t> break_data_page;           // wrong page header on this data page
  std::optional<uint64_t> pat_entry_outside;         // 6.x: its PAT entry points past the end
  std::optional<uint64_t> variable_pointer_outside;  // this record's variable pointer
  std::optional<uint64_t> fragment_outside;  // this record's first fragment points past the end
  int64_t record_count_delta = 0;            // FCR record count = records written + delta
};

struct FileSpec {
  Format format = Format::k60;
  uint16_t page_size = 4096;
  uint16_t record_length = 0;  // fixed part
  bool variable = false;
  std::vector<KeySpec> keys;
  std::vector<AcsSpec> acs;  // 5.x: at most one
  Damage damage;
};

// What was written, to tell where damage must show.
struct WriteReport {
  uint64_t records = 0;
  uint64_t file_size = 0;
  uint16_t slot_length = 0;
  // First record (in physical order) of each data page; a record's page is the last entry not
  // above its index.
  std::vector<uint64_t> first_record_of_data_page;
};

// Gives record `index` (fixed part, then the variable part); false when there are no more.
using RecordSource = std::function<bool(uint64_t index, std::vector<uint8_t>& record)>;

// Writes the file; false with a reason in `error` when such a file cannot be written.
bool WriteBtrieveFile(const std::string& path, const FileSpec& spec, const RecordSource& records,
                      WriteReport* report = nullptr, std::string* error = nullptr);
bool WriteBtrieveFile(const std::string& path, const FileSpec& spec,
                      const std::vector<std::vector<uint8_t>>& records,
                      WriteReport* report = nullptr, std::string* error = nullptr);

// A collating sequence that maps lower-case Latin letters to upper case.
AcsSpec UpperCaseAcs(const std::string& name);

}  // namespace btrtest
