// The structure check of one data file, our addition behind --deep: every live record against
// every key's index (as multisets, by sums of hashes over buckets of record addresses, then
// the differing buckets narrowed to their exact records), the header's counts, and what every
// page is. It reads pages only, never a record through a get, and never writes.
//
// Findings are protocol lines in code page 1251, each beginning "! ", handed out one by one as
// they are found; the check keeps none of them, so its memory does not grow with the damage.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "btrfile/physical_order.h"

namespace btrfile {
class OpenFile;
}

namespace deepcheck {

struct Finding {
  std::string text;                 // the protocol line, "! " included
  std::optional<int32_t> key;       // key number
  std::optional<uint64_t> page;     // page number as the file names it (6.x logical)
  std::optional<int64_t> record;    // record number in physical order, from 1
  std::optional<uint64_t> address;  // record address
};

struct Hooks {
  // Asked now and then; true ends the check early.
  std::function<bool()> stopped;
  std::function<void(const Finding&)> found;
  // Told now and then how far the check has come: `done` of about `total` pages read (total is
  // an estimate, made better as the check learns the file; done is held at it). May be empty.
  std::function<void(uint64_t done, uint64_t total)> progress;
  // Bytes one narrowed look at differing records may keep (at least 64 records' worth); more
  // differences take more looks. Tests make it small.
  uint64_t narrow_bytes = uint64_t{16} << 20;
  // Bytes of the bit map of fragments (a bit for each fragment a page can hold) one pass over
  // the records' fragment chains may keep: a variable-length file whose pages need more is
  // checked in several passes, each over a range of pages. Tests make it small.
  uint64_t fragment_bytes = uint64_t{32} << 20;
};

// The check of one file, made before a physical pass of another reader of the same file, so
// that the pass's read serves the record side of the check too: told of the candidate pages the
// pass loads, it takes the records of each next page in physical order from there, and its own
// read begins at the first page the pass did not hand over.
class FileCheck final : public btrfile::CandidateWatcher {
 public:
  // `file` must stay open while the check lives.
  explicit FileCheck(btrfile::OpenFile& file);
  ~FileCheck() override;
  FileCheck(const FileCheck&) = delete;
  FileCheck& operator=(const FileCheck&) = delete;

  void Loaded(uint64_t index, int16_t status, const btrfile::DataPage& page) override;
  // Checks the file, once. False when `stopped` ended it before its end.
  bool Run(const Hooks& hooks);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Checks `file` (a FileCheck that no pass handed pages). False when `stopped` ended it.
bool CheckFile(btrfile::OpenFile& file, const Hooks& hooks);

}  // namespace deepcheck
