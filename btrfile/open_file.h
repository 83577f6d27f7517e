// One data file opened read-only by our engine: its layout, the physical (step) position of the
// position block that opened it, whole-record reads by address, and a physical scan.
//
// An OpenFile is used by one caller at a time (the engine holds a lock around every call);
// different OpenFiles are independent and may be used from different threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "btrfile/file_layout.h"
#include "btrfile/key_access.h"
#include "btrfile/key_spec.h"
#include "btrfile/physical_order.h"

namespace btrfile {

class PageSource;

class OpenFile {
 public:
  // Opens `path` (UTF-8, as the OS takes it) for reading and parses its layout. Returns 0 and
  // sets `out`, or a status: 12 missing, 94 refused, 30 not a file of the 5.x/6.x families
  // (or not a regular file), 2 damaged beyond reading its description or marked as left in the
  // middle of a change. `salvaging` opens such a file all the same, for a reader that takes
  // what it holds (layout().unfinished_change tells).
  static int16_t Open(const std::string& path, std::unique_ptr<OpenFile>& out,
                      bool salvaging = false);

  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  const FileLayout& layout() const { return layout_; }

  // Calls `visit` for every record in physical order with its address and the whole record
  // (fixed part, then the variable part). The span is valid only during the call. Stops early
  // when `visit` returns false (result 0). Returns 0 at the end, or the damage status (2) at the
  // first record that cannot be read. Leaves the step position alone.
  using RecordVisitor = std::function<bool(RecordAddress, std::span<const uint8_t>)>;
  int16_t ForEachRecord(const RecordVisitor& visit);

  // One record as ScanRecords meets it: the whole record (or its fixed part, when the scan
  // asks only for that) and its raw slot (offsets as key definitions give them, 6.x counting
  // the usage count; empty when the slot runs past its page). Both spans are valid only
  // during the visit.
  struct ScannedRecord {
    RecordAddress address = 0;
    std::span<const uint8_t> record;
    std::span<const uint8_t> slot;
  };
  // ForEachRecord with each record's raw slot (duplicate-chain pointers among its bytes). Takes
  // each data page once and hands out its slots; fixed parts are not copied. With kFixedParts
  // the variable parts are not read at all: key values lie in the fixed part, and a damaged
  // variable part then costs only the read of its own record.
  enum class Parts : uint8_t { kWhole, kFixedParts };
  template <typename Visit>
  int16_t ScanRecords(Parts parts, Visit&& visit) {
    return ScanRecords(parts, RecordSink{&visit, [](void* context, const ScannedRecord& record) {
                                           return (*static_cast<Visit*>(context))(record);
                                         }});
  }

  // The whole record at `address` (as ForEachRecord reported it), valid until the next call on
  // this file. Returns 0, or 2 when the address or the record cannot be read.
  int16_t RecordAt(RecordAddress address, std::span<const uint8_t>& whole_record);
  // The same, copied into `whole_record`.
  int16_t ReadRecordAt(RecordAddress address, std::vector<uint8_t>& whole_record);
  // The file's pages and their mapping, for the index walk.
  PageSource& page_source() { return *pages_; }
  PhysicalOrder& physical_order() { return *order_; }

  // Told of every candidate page the steps and scans load from now on (null: none told). The
  // watcher must outlive its place here.
  void WatchCandidates(CandidateWatcher* watcher) { watcher_ = watcher; }

  // Step First, Next, Previous, Last: the record's fixed part and, for variable-length files,
  // the whole record into `data_buffer`. 9 past either end; 22 with the needed length in
  // `*data_length` when the buffer offered is too short; 2 at damage. Of the record only its
  // first `keep` bytes are written; `*data_length` still tells its whole length.
  int16_t Step(uint16_t operation, void* data_buffer, uint32_t* data_length,
               uint32_t keep = UINT32_MAX);

  // Fills the STAT buffer: the file's figures and one 16-byte key entry per segment.
  // 22 when `*data_length` offers too little room for all of it.
  int16_t Stat(void* data_buffer, uint32_t* data_length) const;

  // The state of the Get operations, made on first use.
  std::unique_ptr<KeyState, KeyStateDeleter> key_state;

 private:
  OpenFile();

  enum class Where : uint8_t { kNowhere, kBeforeFirst, kAt, kAfterLast };

  // A used slot: its candidate page, the data page's number and the slot.
  struct Found {
    uint64_t page = 0;
    uint32_t number = 0;
    uint16_t slot = 0;
    std::span<const uint8_t> page_bytes;  // valid until the next page read
  };
  // The first used slot at or after (page, slot), or at or before it: 0, 9 at the end, or 2.
  int16_t FindForward(uint64_t page, uint32_t slot, Found& found);
  int16_t FindBackward(uint64_t page, uint32_t slot, Found& found);
  // Whether candidate page `page` is the cursor's and the page source still holds its bytes.
  bool CursorHolds(uint64_t page) const;
  // The first used slot at or after `slot` in the cursor's page `page` (CursorHolds(page)).
  bool FindInCursor(uint64_t page, uint32_t slot, Found& found) const;
  // A visitor without the allocation or the copy of a std::function.
  struct RecordSink {
    void* context;
    bool (*call)(void*, const ScannedRecord&);
  };
  int16_t ScanRecords(Parts parts, RecordSink sink);
  // Candidate page `page` as PhysicalOrder::LoadCandidate gives it, from the cursor when it
  // is the page examined last and the page source still holds its bytes.
  int16_t Candidate(uint64_t page, DataPage& data);

  FileLayout layout_;
  std::unique_ptr<PageSource> pages_;
  std::unique_ptr<PhysicalOrder> order_;

  // The step position of the position block: a candidate page and a slot in it, and the pass
  // that reached it. A pass that keeps one direction from Step First or Step Last checks the
  // records it meets against the record count of the FCR.
  Where where_ = Where::kNowhere;
  uint64_t page_ = 0;
  uint16_t slot_ = 0;
  bool counting_ = false;
  int direction_ = 0;
  uint64_t seen_ = 0;
  // The data page a search examined last: stepping through its slots checks and finds it
  // once, not once per record. Valid while the page source's epoch is cursor_epoch_.
  uint64_t cursor_page_ = UINT64_MAX;
  uint64_t cursor_epoch_ = 0;
  uint32_t cursor_number_ = 0;
  uint16_t cursor_limit_ = 0;
  std::span<const uint8_t> cursor_bytes_;
  // The data page a read by address took last, from read_base_ on, valid while the page
  // source's epoch is read_epoch_ and its bytes are not empty: reads in key order mostly stay
  // in one page for several records. Kept whole, as SlotUsed takes it, so that a read copies
  // nothing of it.
  DataPage read_page_;
  RecordAddress read_base_ = 0;
  uint64_t read_epoch_ = 0;
  // Reused for the record of a step or a scan, so that reading does not allocate per record.
  std::vector<uint8_t> record_buffer_;
  CandidateWatcher* watcher_ = nullptr;
};

}  // namespace btrfile
