// Writes Btrieve 5.x and 6.x data files for tests and benchmarks: FCR, key definitions, ACS
// pages, data pages, variable pages with fragment chains, and an index for every key (B-tree
// pages whose interior entries are records, in the key's typed order; linked duplicates as one
// entry per value with the chain through the slots). Knobs damage a file on purpose.
//
// The layout mirrors the real sample files: 6.x slot = 2-byte usage count, fixed part,
// variable pointer (variable-length files), 8 bytes per key with linked duplicates; 5.x the
// same without the usage count. Files may also put the chain bytes before the variable
// pointer, which then ends the slot. A 5.x slot whose bytes after the first four are all zero
// reads back as never used, as in a real file: the writer refuses such a record (a fixed-length
// 5.x file of 4-byte records without linked duplicates holds none); give it another shape.
//
// Index pages follow the data and variable pages. Records whose key is null by the key's flags
// are left out of its index; entries of equal values (repeating duplicates, or a unique key
// given equal values) keep the records' physical order.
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

// Damage to one key's index, at the n-th entry in index order (from 0; a linked-duplicates key
// has one entry per value).
enum class IndexFault {
  kChildOutside,    // the reference to the page holding the entry points past the end of the
                    // file (the key's root, when that page is the root)
  kChildNotIndex,   // that reference names the first data page
  kEntryCount,      // the page holding the entry counts one entry more than fit
  kOutOfOrder,      // the entry and the next one in index order swap key bytes and pointers
  kRecordPointer,   // the entry's (first) record pointer names a slot that holds no record
  kChainLeavesKey,  // linked duplicates: the chain's first record leads on to a record of
                    // another value (the first entry from n on whose chain has two records)
  kChainLoops,      // linked duplicates: the chain's last record leads back to its first
  kChainBroken,     // linked duplicates: the chain's second record leads on to none (the first
                    // entry from n on whose chain has three records or more)
};

// An index that stays well formed but does not agree with the records: one record's entry
// (keys without linked duplicates).
struct EntryEdit {
  enum class Kind {
    kDrop,     // the record has no entry
    kTwice,    // the record has a second entry beside its own
    kPointAt,  // the record's entry leads to record `other` instead
  };
  Kind kind = Kind::kDrop;
  std::size_t key = 0;
  uint64_t record = 0;
  uint64_t other = 0;
};

// A record whose key bytes in its data page differ from what the index holds for it: the first
// byte of the key's first segment is changed (xor 0x01) after the index took the value.
struct KeyBytesChange {
  std::size_t key = 0;
  uint64_t record = 0;
};

struct IndexDamage {
  IndexFault fault = IndexFault::kRecordPointer;
  std::size_t key = 0;
  uint64_t entry = 0;
};

// Damage on purpose. Data pages and records are counted from 0 in physical order.
struct Damage {
  // Cut this many bytes off the end of the data and variable pages; the index pages, which
  // follow them, go as well.
  uint64_t truncate_bytes = 0;
  std::optional<uint64_t> break_data_page;           // wrong page header on this data page
  std::optional<uint64_t> pat_entry_outside;         // 6.x: its PAT entry points past the end
  std::optional<uint64_t> variable_pointer_outside;  // this record's variable pointer
  std::optional<uint64_t> fragment_outside;  // this record's first fragment points past the end
  int64_t record_count_delta = 0;            // FCR record count = records written + delta
  std::optional<IndexDamage> index;
  std::vector<EntryEdit> entry_edits;
  std::optional<KeyBytesChange> key_bytes_changed;
  // 6.x: the current PAT entry of this data page names the physical page of the next data page
  // (the shadow page of the pair keeps the sound entry).
  std::optional<uint64_t> pat_entry_doubled;
  // Variable-length files: this record's variable pointer names the first fragment of the last
  // record before it that has a variable part.
  std::optional<uint64_t> fragment_shared;
};

struct FileSpec {
  Format format = Format::k60;
  uint16_t page_size = 4096;
  uint16_t record_length = 0;  // fixed part
  bool variable = false;
  std::vector<KeySpec> keys;
  std::vector<AcsSpec> acs;  // 5.x: at most one
  // Variable-length files: the duplicate-chain bytes directly after the fixed part and the
  // variable pointer at the end of the slot, instead of the pointer first.
  bool chains_before_variable_pointer = false;
  // Most entries per index page; 0 fills pages as far as they hold. Fewer make deeper trees of
  // few records.
  uint16_t index_page_entries = 0;
  // Records written and then deleted (counted from 0 in physical order): their slots keep
  // their bytes but are free (5.x: on the deleted chain, whose pointer overwrites the first 4
  // bytes; 6.x: usage count 0), and no index or record count holds them.
  std::vector<uint64_t> deleted;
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

  struct Index {
    uint32_t root = 0;    // page number (6.x logical)
    uint32_t levels = 0;  // pages from the root to a leaf
    uint64_t pages = 0;
    uint64_t entries = 0;
    uint64_t records = 0;  // records in the index: those whose key is not null
    uint32_t distinct = 0;
  };
  std::vector<Index> indexes;  // one per key

  // Where index damage shows, as positions in the damaged key's order (records counted from 0
  // forwards, each duplicate of a chain counting): a walk that checks each part when it meets it
  // reads the records before `at` and fails at `at`; one that checks a whole page when it reads
  // it fails at `from`, the first record that needs the page. from <= at.
  struct IndexDamageAt {
    uint64_t entry = 0;  // the entry damaged (for chains, the one chosen)
    uint64_t from = 0;
    uint64_t at = 0;
  };
  std::optional<IndexDamageAt> index_damage;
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
