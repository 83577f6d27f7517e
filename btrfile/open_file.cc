// Opening a data file read-only, its step position, Stat, and whole-record reads.
#include "btrfile/open_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "btrfile/byte_reader.h"
#include "btrfile/fcr_parser.h"
#include "btrfile/page_source.h"
#include "btrfile/physical_order.h"
#include "btrieve/engine_api.h"
#include "platform/files.h"
#include "platform/regular_file.h"

namespace btrfile {
namespace {

constexpr int16_t kOk = btr::kStatusSuccess;
constexpr int16_t kDamaged = btr::kStatusIoError;
constexpr int16_t kEnd = btr::kStatusEndOfFile;
// The table lies 15 bytes into its page on both families, so AcsAt needs a page of at least 15 +
// 256 = 271 bytes.
constexpr std::size_t kAcsOffset = 0x0F;
constexpr std::size_t kAcsSize = 256;
// Page 1 of a 5.x file holds the ACS when it starts with these bytes.
constexpr uint8_t kAcsPage5x[] = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xAC};

// Maps errno from a failed open to an engine status. An error not listed here falls to the damage
// status, so callers always get a nonzero code to return.
int16_t OpenStatus(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return btr::kStatusFileNotFound;
    case EACCES:
    case EPERM:
      return btr::kStatusPermissionError;
    case ENAMETOOLONG:
    case ELOOP:
      return 11;  // invalid file name
    default:
      return kDamaged;
  }
}

// Writes the low byte first whatever the host's byte order, and keeps the low 16 bits: 0x1234
// becomes 34 12, and 65536 becomes 00 00.
void PutU16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void PutU32(uint8_t* at, uint32_t value) {
  PutU16(at, value & 0xFFFF);
  PutU16(at + 2, value >> 16);
}

// Returns null when the page is too short for the table. The table is copied because the span
// points into page bytes that a later read may replace, while the segments keep the sequence as
// long as the file is open.
std::shared_ptr<const CollatingSequence> AcsAt(std::span<const uint8_t> page) {
  std::span<const uint8_t> bytes;
  if (!ByteReader(page).Bytes(kAcsOffset, kAcsSize, bytes)) return nullptr;
  auto acs = std::make_shared<CollatingSequence>();
  std::memcpy(acs->data(), bytes.data(), kAcsSize);
  return acs;
}

}  // namespace

OpenFile::OpenFile() = default;
OpenFile::~OpenFile() = default;

// The steps build on each other: the family gives the page size, pages can then be read, the FCR
// fills the layout, and the layout serves the physical order and the collating sequences. `out` is
// assigned on success alone; on an early return the half-built file is destroyed and the caller's
// pointer is left as it was.
int16_t OpenFile::Open(const std::string& path, std::unique_ptr<OpenFile>& out, bool salvaging) {
  // Read-only whatever the caller's open mode: the checker never writes, creates or locks. A
  // FIFO, socket or device is refused from its kind, never opened: opening one has effects.
  const plat::RegularFile opened = plat::OpenRegularFile(path);
  if (opened.not_regular) return btr::kStatusNotBtrieveFile;
  if (opened.fd < 0) return OpenStatus(opened.error);
  const int fd = opened.fd;
  const plat::FileStatus& st = opened.st;
  std::unique_ptr<OpenFile> file(new OpenFile());
  file->pages_ = std::make_unique<PageSource>(fd, st.size);
  PageSource& pages = *file->pages_;
  FileLayout& layout = file->layout_;

  // The head is read raw because the page size, which page reads depend on, is learned from these
  // bytes.
  std::vector<uint8_t> head;
  if (!pages.ReadRaw(0, 512, head)) return kDamaged;
  Family family = Family::k5x;
  uint16_t page_size = 0;
  if (const int16_t status = DetectFamily(head, family, page_size); status != kOk) return status;
  pages.SetPageSize(page_size);

  // The FCR, copied: later page reads replace what the cache holds.
  std::span<const uint8_t> bytes;
  std::vector<uint8_t> fcr;
  if (family == Family::k5x) {
    if (!pages.Page(0, bytes)) return kDamaged;
    fcr.assign(bytes.begin(), bytes.end());
  } else {
    // Page 0 is copied before page 1 is read, since that read may take over the bytes the first
    // span points to. Page 1 can stay a span: nothing is read before it is used.
    std::vector<uint8_t> page0;
    std::span<const uint8_t> page1;
    if (!pages.Page(0, bytes)) return kDamaged;
    page0.assign(bytes.begin(), bytes.end());
    if (!pages.Page(1, page1)) return kDamaged;
    // Pages 0 and 1 both hold an FCR; a negative answer means neither can be used, 0 picks page 0
    // and any other value picks page 1.
    const int current = CurrentFcr(page0, page1);
    if (current < 0) return btr::kStatusNotBtrieveFile;
    if (current == 0) {
      fcr = std::move(page0);
    } else {
      fcr.assign(page1.begin(), page1.end());
    }
  }
  // Filled with one entry per key segment, in the order of the keys and their segments; the loop
  // that assigns the sequences reads it back in that same order.
  std::vector<uint32_t> acs_pages;
  if (const int16_t status = ParseFcr(fcr, family, layout, acs_pages); status != kOk) return status;
  if (layout.unfinished_change && !salvaging) return kDamaged;
  // The pages were cut with the size detected from the head, so an FCR that states another size
  // would make later offsets wrong.
  if (layout.page_size != page_size) return kDamaged;
  layout.file_size = pages.file_size();

  file->order_ = std::make_unique<PhysicalOrder>(file->layout_, pages);
  file->order_->ReadAllocationTable();

  // Collating sequences: 6.x pages typed 'A', 5.x page 1 when it holds one.
  std::vector<uint32_t> acs_logical;
  if (layout.is_6x()) {
    for (const PhysicalOrder::AcsPage& page : file->order_->AcsPages()) {
      PageReference own;
      // The page must name itself as the collating page the allocation table says it is. One that
      // does not is skipped rather than failing the open, and its segments fall back to the first
      // sequence found.
      if (!pages.Page(page.physical, bytes) || !ByteReader(bytes).PageRef(0, own) ||
          own.type != kPageTypeAcs || own.page != page.logical)
        continue;
      if (auto acs = AcsAt(bytes)) {
        // Both vectors grow together, so position i in one matches position i in the other. For a
        // 5.x file acs_logical stays empty and the search by page number below finds nothing.
        layout.collating_sequences.push_back(std::move(acs));
        acs_logical.push_back(page.logical);
      }
    }
  } else if (pages.Page(1, bytes) && bytes.size() >= sizeof kAcsPage5x &&
             std::memcmp(bytes.data(), kAcsPage5x, sizeof kAcsPage5x) == 0) {
    if (auto acs = AcsAt(bytes)) layout.collating_sequences.push_back(std::move(acs));
  }
  // A segment compares through the ACS its definition names, else through the file's first.
  std::size_t index = 0;
  for (KeyDefinition& key : layout.keys) {
    for (KeySegment& seg : key.segments) {
      // The index moves on before the test below can skip the segment, so segments without a
      // collating sequence still use up their entry. With keys of two segments and one, the
      // entries are 0, 1 and 2.
      const uint32_t named = acs_pages[index++];
      if (!(seg.flags & kKeyAltCollating) || layout.collating_sequences.empty()) continue;
      seg.acs = layout.collating_sequences.front();
      for (std::size_t i = 0; i < acs_logical.size(); ++i)
        if (named != 0 && acs_logical[i] == named) seg.acs = layout.collating_sequences[i];
    }
  }
  out = std::move(file);
  return kOk;
}

// The watcher hears of real loads, failed ones included, but not of pages answered from the
// cursor. A failed load leaves the cursor as it was; the epoch check decides whether its bytes may
// still be used.
int16_t OpenFile::Candidate(uint64_t page, DataPage& data) {
  if (page == cursor_page_ && pages_->epoch() == cursor_epoch_) {
    data.number = cursor_number_;
    data.bytes = cursor_bytes_;
    data.slot_limit = cursor_limit_;
    return kOk;
  }
  const int16_t status = order_->LoadCandidate(page, data);
  if (watcher_ != nullptr) watcher_->Loaded(page, status, data);
  if (status == kOk) {
    // The epoch is taken after the load, so it belongs to the state in which these bytes were
    // handed out.
    cursor_page_ = page, cursor_epoch_ = pages_->epoch();
    cursor_number_ = data.number, cursor_limit_ = data.slot_limit, cursor_bytes_ = data.bytes;
  }
  return status;
}

// A pass mostly steps to the next slot of the page it is in: no page lookup for that.
bool OpenFile::CursorHolds(uint64_t page) const {
  return page == cursor_page_ && pages_->epoch() == cursor_epoch_;
}

bool OpenFile::FindInCursor(uint64_t page, uint32_t slot, Found& found) const {
  const DataPage data{cursor_number_, cursor_bytes_, cursor_limit_};
  for (; slot < data.slot_limit; ++slot) {
    if (order_->SlotUsed(data, static_cast<uint16_t>(slot))) {
      found = {page, data.number, static_cast<uint16_t>(slot), data.bytes};
      return true;
    }
  }
  return false;
}

// `slot` counts for the starting page alone; later pages begin at slot 0. A slot at or past the
// page's limit is allowed and simply leads to the next page, which is how a step from the last
// slot moves on.
int16_t OpenFile::FindForward(uint64_t page, uint32_t slot, Found& found) {
  if (CursorHolds(page)) {
    if (FindInCursor(page, slot, found)) return kOk;
    ++page, slot = 0;  // none left in the cursor's page
  }
  const uint64_t count = order_->candidate_count();
  for (; page < count; ++page, slot = 0) {
    DataPage data;
    const int16_t status = Candidate(page, data);
    if (status == PhysicalOrder::kNotDataPage) continue;
    if (status != kOk) return status;
    for (; slot < data.slot_limit; ++slot) {
      if (order_->SlotUsed(data, static_cast<uint16_t>(slot))) {
        found = {page, data.number, static_cast<uint16_t>(slot), data.bytes};
        return kOk;
      }
    }
  }
  return kEnd;
}

// Unlike in FindForward, `slot` itself is not examined: from slot 3 the search looks at 2, 1 and
// 0. Step Previous can therefore pass its current slot unchanged.
int16_t OpenFile::FindBackward(uint64_t page, uint32_t slot, Found& found) {
  const uint64_t count = order_->candidate_count();
  if (count == 0) return kEnd;
  // A page past the end, such as UINT64_MAX from Step Last, becomes the last candidate. The test
  // for zero candidates must come first, or count - 1 would wrap.
  if (page >= count) page = count - 1, slot = UINT32_MAX;
  for (;; --page, slot = UINT32_MAX) {
    DataPage data;
    const int16_t status = Candidate(page, data);
    if (status != PhysicalOrder::kNotDataPage) {
      if (status != kOk) return status;
      // The test comes before the decrement, so the unsigned counter cannot wrap: a limit of 4
      // gives 3, 2, 1, 0, and a slot of 0 gives nothing and moves to the page before.
      for (uint32_t s = std::min<uint32_t>(slot, data.slot_limit); s-- > 0;) {
        if (order_->SlotUsed(data, static_cast<uint16_t>(s))) {
          found = {page, data.number, static_cast<uint16_t>(s), data.bytes};
          return kOk;
        }
      }
    }
    if (page == 0) return kEnd;
  }
}

// Finds the slot first, checks the count, reads the record, and then moves the position. An
// invalid operation or damage returns before any position field changes, so the caller stays where
// it was.
int16_t OpenFile::Step(uint16_t operation, void* data_buffer, uint32_t* data_length,
                       uint32_t keep) {
  if (data_length == nullptr || (data_buffer == nullptr && *data_length != 0))
    return btr::kStatusInvalidOperation;
  Found found;
  int16_t status = kOk;
  int direction = 0;
  bool restart = false;
  switch (operation) {
    case btr::kOpStepFirst:
      status = FindForward(0, 0, found), direction = 1, restart = true;
      break;
    case btr::kOpStepLast:
      status = FindBackward(UINT64_MAX, UINT32_MAX, found), direction = -1, restart = true;
      break;
    case btr::kOpStepNext:
      direction = 1;
      if (where_ == Where::kNowhere) return 8;  // invalid positioning
      if (where_ == Where::kAfterLast) return kEnd;
      // On a hit `status` keeps its initial success value. On a miss the general search below runs
      // from the same place and goes on to later pages.
      if (where_ == Where::kAt && CursorHolds(page_) && FindInCursor(page_, slot_ + 1u, found))
        break;
      status = where_ == Where::kBeforeFirst ? FindForward(0, 0, found)
                                             : FindForward(page_, slot_ + 1u, found);
      break;
    case btr::kOpStepPrevious:
      direction = -1;
      if (where_ == Where::kNowhere) return 8;
      if (where_ == Where::kBeforeFirst) return kEnd;
      status = where_ == Where::kAfterLast ? FindBackward(UINT64_MAX, UINT32_MAX, found)
                                           : FindBackward(page_, slot_, found);
      break;
    default:
      return btr::kStatusInvalidOperation;
  }
  // The count check belongs to a pass in one direction from its first record.
  const bool counting = restart || (counting_ && direction == direction_);
  const uint64_t seen = restart ? 0 : seen_;
  if (status == kEnd) {
    // Reaching the end with fewer records than the FCR states is damage, for example 9 met where
    // it says 10. The check further down catches the opposite case at the 11th record.
    if (counting && seen != layout_.record_count) return kDamaged;
    where_ = direction > 0 ? Where::kAfterLast : Where::kBeforeFirst;
    counting_ = counting, direction_ = direction, seen_ = seen;
    return kEnd;
  }
  if (status != kOk) return status;
  if (counting && seen + 1 > layout_.record_count) return kDamaged;
  // Fixed-length records go straight from the page to the caller.
  std::span<const uint8_t> record;
  // Reading a variable record may replace the page bytes in `found`, so this branch uses its
  // number and slot alone. In the fixed case slot 3 with a slot length of 40 and a prefix of 2
  // starts at 6 + 120 + 2 = 128.
  if (layout_.is_variable()) {
    const int16_t read = order_->ReadRecord(found.number, found.slot, record_buffer_);
    if (read != kOk) return read;
    record = record_buffer_;
  } else if (!ByteReader(found.page_bytes)
                  .Bytes(6 + static_cast<std::size_t>(found.slot) * layout_.slot_length +
                             layout_.slot_prefix,
                         layout_.record_length, record)) {
    return kDamaged;
  }
  // The position moves onto the record even when it does not fit, as the engine does.
  where_ = Where::kAt, page_ = found.page, slot_ = found.slot;
  counting_ = counting, direction_ = direction, seen_ = seen + 1;
  if (record.size() > *data_length) {
    *data_length = static_cast<uint32_t>(record.size());
    return btr::kStatusDataBufferShort;
  }
  // `keep` limits the copy, not the length test above, so the offered length must still cover the
  // whole record even if the caller wants a few bytes.
  const std::size_t written = std::min<std::size_t>(record.size(), keep);
  if (written > 0) std::memcpy(data_buffer, record.data(), written);
  *data_length = static_cast<uint32_t>(record.size());
  return kOk;
}

int16_t OpenFile::Stat(void* data_buffer, uint32_t* data_length) const {
  if (data_length == nullptr) return btr::kStatusInvalidOperation;
  // A 16-byte header plus 16 bytes per segment, not per key: two keys with three segments in all
  // need 64 bytes, while the key count written below is 2.
  const uint32_t needed = 16u + 16u * layout_.segment_count();
  if (*data_length < needed || data_buffer == nullptr) {
    *data_length = needed;
    return btr::kStatusDataBufferShort;
  }
  auto* out = static_cast<uint8_t*>(data_buffer);
  // Bytes 12 to 15 of the header and of each key entry are not written below and stay zero.
  std::memset(out, 0, needed);
  uint16_t flags = layout_.file_flags;
  if (layout_.is_variable()) flags |= 0x0001;
  if (layout_.variable_mode == kVariableTruncated) flags |= 0x0002;
  PutU16(out + 0, layout_.record_length);
  PutU16(out + 2, layout_.page_size);
  PutU16(out + 4, static_cast<uint32_t>(layout_.keys.size()));
  PutU32(out + 6, layout_.record_count);
  PutU16(out + 10, flags);
  uint8_t* spec = out + 16;
  for (const KeyDefinition& key : layout_.keys) {
    for (const KeySegment& seg : key.segments) {
      // Segment offsets are 0-based in the layout and reported 1-based, so a key at the start of
      // the record shows position 1.
      PutU16(spec + 0, seg.offset + 1u);
      PutU16(spec + 2, seg.length);
      PutU16(spec + 4, seg.flags);
      PutU32(spec + 6, seg.distinct);
      spec[10] = seg.type;
      spec[11] = seg.null_value;
      spec += 16;
    }
  }
  *data_length = needed;
  return kOk;
}

int16_t OpenFile::ForEachRecord(const RecordVisitor& visit) {
  return ScanRecords(Parts::kWhole,
                     [&](const ScannedRecord& r) { return visit(r.address, r.record); });
}

// Shares the page cursor and record_buffer_ with the steps, but does not touch the step position.
// `data` is kept from one slot to the next, so for fixed records the visitor must not cause other
// pages of this file to be read.
int16_t OpenFile::ScanRecords(Parts parts, RecordSink sink) {
  const std::size_t slot_length = layout_.slot_length;
  const bool variable = layout_.is_variable() && parts == Parts::kWhole;
  const uint64_t count = order_->candidate_count();
  uint64_t seen = 0;
  for (uint64_t page = 0; page < count; ++page) {
    DataPage data;
    int16_t status = Candidate(page, data);
    if (status == PhysicalOrder::kNotDataPage) continue;
    if (status != kOk) return status;
    for (uint16_t slot = 0; slot < data.slot_limit; ++slot) {
      if (!order_->SlotUsed(data, slot)) continue;
      // A surplus record ends the scan before the visitor sees it, so the visitor gets at most
      // record_count records.
      if (++seen > layout_.record_count) return kDamaged;
      const std::size_t at = PhysicalOrder::kPageHeader + slot * slot_length;
      ScannedRecord record;
      record.address = order_->Address(data.number, slot);
      if (variable) {
        status = order_->ReadRecord(data.number, slot, record_buffer_);
        if (status != kOk) return status;
        record.record = record_buffer_;
        // The fragments may have taken the page's place in the cache.
        status = Candidate(page, data);
        // The page was a data page a moment ago, so finding it is none now is reported as damage;
        // the internal not-a-data-page status must not reach the caller.
        if (status != kOk) return status == PhysicalOrder::kNotDataPage ? kDamaged : status;
      } else if (!ByteReader(data.bytes)
                      .Bytes(at + layout_.slot_prefix, layout_.record_length, record.record)) {
        return kDamaged;
      }
      if (!ByteReader(data.bytes).Bytes(at, slot_length, record.slot)) record.slot = {};
      // A visitor that stops early gets success without the final comparison, since the records
      // left were not counted.
      if (!sink.call(sink.context, record)) return kOk;
    }
  }
  return seen == layout_.record_count ? kOk : kDamaged;
}

int16_t OpenFile::RecordAt(RecordAddress address, std::span<const uint8_t>& whole_record) {
  // A read by address needs its pages alone, not the chunks around them.
  const PageSource::RandomReads random(*pages_);
  uint32_t number = 0;
  uint16_t slot = 0;
  if (layout_.is_variable()) {
    if (!order_->Split(address, number, slot)) return kDamaged;
    const int16_t status = order_->ReadRecord(number, slot, record_buffer_);
    if (status == kOk) whole_record = record_buffer_;
    return status;
  }
  // The subtraction is unsigned, so one comparison tests both ends of the page. With a base of
  // 8192 and pages of 4096, address 8300 gives 108 and fits, while 8000 wraps to a huge value and
  // takes the lookup.
  const uint64_t in_page = address - read_base_;
  if (in_page < layout_.page_size && !read_page_.bytes.empty() && pages_->epoch() == read_epoch_) {
    // The page read last: the offset in it alone gives the slot, no division of the address.
    if (!order_->SlotAt(static_cast<uint32_t>(in_page), slot)) return kDamaged;
  } else {
    if (!order_->Split(address, number, slot)) return kDamaged;
    DataPage data;
    if (const int16_t status = order_->LoadDataPage(number, data); status != kOk) return status;
    read_page_ = data;
    // Widened before multiplying, since page number times page size can pass 32 bits. Page, base
    // and epoch are replaced together after a successful load, so a failed one leaves the
    // remembered page consistent.
    read_base_ = RecordAddress{number} * layout_.page_size;
    read_epoch_ = pages_->epoch();
  }
  // An address can be well formed and still name a slot without a record, so use is checked on
  // both paths.
  if (!order_->SlotUsed(read_page_, slot)) return kDamaged;
  const std::size_t at = PhysicalOrder::kPageHeader + std::size_t{slot} * layout_.slot_length;
  return ByteReader(read_page_.bytes)
                 .Bytes(at + layout_.slot_prefix, layout_.record_length, whole_record)
             ? kOk
             : kDamaged;
}

// The copy outlives later calls on the file, unlike the span from RecordAt; on failure the
// caller's vector is left unchanged.
int16_t OpenFile::ReadRecordAt(RecordAddress address, std::vector<uint8_t>& whole_record) {
  std::span<const uint8_t> record;
  const int16_t status = RecordAt(address, record);
  if (status == kOk) whole_record.assign(record.begin(), record.end());
  return status;
}

}  // namespace btrfile
