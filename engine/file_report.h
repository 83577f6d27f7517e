// What the check of one file found, as data rather than protocol text: the worker fills one
// while it checks a file and hands it to the front end with RunView::FileChecked when the file
// is done, after the file's last protocol line. Reports that machines read (and anything else
// that must not parse Russian protocol lines) are built from it.
//
// Texts are code page 1251, as the protocol's; numbers are as the protocol shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace engine {

// The read error that ended a pass.
struct PassReadError {
  int64_t record = 0;  // the record number the protocol names ("#N")
  int32_t status = 0;  // the engine's status code
  std::string text;    // the status text as the protocol shows it
};

struct PassReport {
  bool physical = false;  // physical order; otherwise by `key`
  int32_t key = 0;
  bool reverse = false;
  int64_t records_read = 0;
  int64_t records_expected = 0;  // the record count taken at the start of the pass
  std::optional<PassReadError> read_error;
};

// A typed key field whose value cannot be right.
struct LogicalErrorReport {
  int64_t record = 0;
  std::string field_type;  // the key type's name: date, time, float, zstring, string
  uint32_t offset = 0;     // of the field in the record, from 0
  std::string text;        // the protocol's line for it
};

// One finding of a structure check (our addition): the protocol line, and where it points.
struct StructureFindingReport {
  std::string text;               // the protocol line, "! ..." included
  std::optional<int32_t> key;     // key number
  std::optional<uint64_t> page;   // page number
  std::optional<int64_t> record;  // record number in physical order
  std::optional<uint64_t> address;
};

// What a salvage of the file (our addition) wrote and lost.
struct SalvageReport {
  int64_t records_written = 0;
  int64_t records_expected = 0;  // the header's count
  int64_t records_lost = 0;      // records known to be there that could not be read
  std::string output;            // the sequential file written (as given)
};

struct FileReport {
  enum class Outcome { kOk, kErrors, kOpenFailed };

  uint32_t number = 0;  // entry of the list, from 1
  std::string path;     // as the file line shows it, code page 1251
  std::string os_path;  // as the file system names it (bytes)
  int64_t size = 0;
  bool opened = false;
  std::optional<PassReadError> open_error;
  // Protocol lines of errors outside the passes: an unhandled error, a failed close.
  std::vector<std::string> other_errors;

  // Filled when the engine tells them (our engine does; a vendor library tells what Stat
  // gives).
  std::optional<std::string> family;   // "5.x" or "6.x"
  std::optional<std::string> version;  // "5.0", "6.0", "6.1", ...
  std::optional<uint32_t> page_size;
  int64_t records = 0;
  uint16_t keys = 0;

  std::vector<PassReport> passes;
  std::vector<LogicalErrorReport> logical_errors;
  uint64_t logical_errors_left_out = 0;  // beyond what the report keeps, if it caps them
  std::vector<StructureFindingReport> structure_findings;
  uint64_t structure_findings_left_out = 0;
  std::optional<SalvageReport> salvage;

  Outcome outcome = Outcome::kOk;
};

}  // namespace engine
