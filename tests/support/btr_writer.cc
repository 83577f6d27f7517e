// The test-file writer: pages are laid out as records arrive and written with pwrite; the PAT
// and the FCR, which depend on everything else, are written last.
#include "tests/support/btr_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace btrtest {
namespace {

constexpr std::size_t kHeader = 6;
constexpr std::size_t kFirstFragment = 12;  // after the header and six bytes the samples keep
constexpr std::size_t kMinFragmentData = 8;
constexpr uint32_t kOutsidePage = 0x7FFFFF;  // far past the end of any test file
constexpr uint16_t kFlagDuplicates = 0x0001, kFlagSegmented = 0x0010, kFlagAcs = 0x0020,
                   kFlagRepeating = 0x0080;

void Put16(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}
void PutSwapped32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
  Put16(b, at, v >> 16);
  Put16(b, at + 2, v & 0xFFFF);
}
void PutPageRef(std::vector<uint8_t>& b, std::size_t at, uint32_t page, uint8_t type) {
  b[at] = static_cast<uint8_t>(page >> 16);
  b[at + 1] = type;
  b[at + 2] = static_cast<uint8_t>(page);
  b[at + 3] = static_cast<uint8_t>(page >> 8);
}
void PutVarPointer(std::vector<uint8_t>& b, std::size_t at, uint32_t page, uint8_t fragment) {
  b[at] = static_cast<uint8_t>(page >> 16);
  b[at + 1] = static_cast<uint8_t>(page);
  b[at + 2] = static_cast<uint8_t>(page >> 8);
  b[at + 3] = fragment;
}

bool HasLinkedDuplicates(const KeySpec& key) {
  const uint16_t flags = key.segments.front().flags;
  return (flags & kFlagDuplicates) && !(flags & kFlagRepeating);
}

struct Page {
  uint32_t number = 0;  // 5.x physical, 6.x logical
  std::vector<uint8_t> bytes;
};

class Writer {
 public:
  Writer(const FileSpec& spec, int fd, WriteReport& report)
      : spec_(spec),
        fd_(fd),
        report_(report),
        six_(spec.format != Format::k5x),
        ps_(spec.page_size) {
    prefix_ = six_ ? 2 : 0;
    std::size_t dups = 0;
    for (const KeySpec& key : spec.keys) dups += HasLinkedDuplicates(key) ? 1 : 0;
    slot_ =
        static_cast<uint16_t>(prefix_ + spec.record_length + (spec.variable ? 4 : 0) + 8 * dups);
    next_physical_ = six_ ? 4 : 1;
  }

  bool Run(const RecordSource& source, std::string& error) {
    if (ps_ < 512 || ps_ > 4096 || ps_ % 512 != 0) return Fail(error, "page size");
    if (spec_.record_length == 0 || slot_ > ps_ - kHeader) return Fail(error, "record length");
    if (!six_ && spec_.acs.size() > 1) return Fail(error, "5.x files hold one ACS");
    report_.slot_length = slot_;
    slots_per_page_ = static_cast<uint16_t>((ps_ - kHeader) / slot_);
    for (std::size_t i = 0; i < spec_.acs.size(); ++i)
      if (!WriteAcs(spec_.acs[i])) return Fail(error, "write");
    std::vector<uint8_t> record;
    for (uint64_t r = 0; source(r, record); ++r) {
      if (record.size() < spec_.record_length ||
          (!spec_.variable && record.size() != spec_.record_length))
        return Fail(error, "record " + std::to_string(r) + " has the wrong length");
      if (!Place(r, record)) return Fail(error, "write");
      report_.records = r + 1;
    }
    if ((data_ && !Flush(*data_)) || (var_ && !Flush(*var_))) return Fail(error, "write");
    if (six_ && !WriteAllocationTable()) return Fail(error, "write");
    if (!WriteFcr()) return Fail(error, "write");
    off_t size = ::lseek(fd_, 0, SEEK_END);
    if (spec_.damage.truncate_bytes > 0) {
      size = std::max<off_t>(0, size - static_cast<off_t>(spec_.damage.truncate_bytes));
      if (::ftruncate(fd_, size) != 0) return Fail(error, "truncate");
    }
    report_.file_size = static_cast<uint64_t>(size);
    return true;
  }

 private:
  static bool Fail(std::string& error, const std::string& what) {
    error = what;
    return false;
  }

  bool IsPatPage(uint64_t physical) const {
    return physical >= 2 && (physical - 2) % (ps_ / 4) < 2;
  }
  uint32_t PeekNumber() const {
    return six_ ? next_logical_ : static_cast<uint32_t>(next_physical_);
  }

  Page NewPage(uint8_t type) {
    if (six_) {
      while (IsPatPage(next_physical_)) ++next_physical_;
      pat_.push_back({next_physical_++, type});
      Page page{next_logical_++, std::vector<uint8_t>(ps_, 0)};
      PutPageRef(page.bytes, 0, page.number, type);
      return page;
    }
    Page page{static_cast<uint32_t>(next_physical_++), std::vector<uint8_t>(ps_, 0)};
    PutSwapped32(page.bytes, 0, page.number);
    return page;
  }
  uint64_t PhysicalOf(uint32_t number) const { return six_ ? pat_[number - 1].physical : number; }

  bool WritePhysical(uint64_t physical, const std::vector<uint8_t>& bytes) {
    return ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(physical * ps_)) ==
           static_cast<ssize_t>(bytes.size());
  }
  bool Flush(Page& page) { return WritePhysical(PhysicalOf(page.number), page.bytes); }

  bool WriteAcs(const AcsSpec& acs) {
    Page page = NewPage('A');
    if (!six_) page.bytes[2] = 0x01, page.bytes[1] = 0;  // 00 00 01 00: page 1
    page.bytes[6] = 0xAC;
    for (std::size_t i = 0; i < 8; ++i)
      page.bytes[7 + i] = i < acs.name.size() ? static_cast<uint8_t>(acs.name[i]) : ' ';
    std::memcpy(page.bytes.data() + 0x0F, acs.table.data(), acs.table.size());
    acs_numbers_.push_back(page.number);
    return Flush(page);
  }

  bool Place(uint64_t r, const std::vector<uint8_t>& record) {
    if (!data_ || data_slots_ == slots_per_page_) {
      if (data_ && !Flush(*data_)) return false;
      data_ = NewPage('D');
      if (!six_) Put16(data_->bytes, 0, 0), Put16(data_->bytes, 2, data_->number);
      Put16(data_->bytes, 4, 0x8001);
      if (spec_.damage.break_data_page == report_.first_record_of_data_page.size())
        std::fill(data_->bytes.begin(), data_->bytes.begin() + 4, 0xEE);
      data_index_of_number_.push_back(data_->number);
      report_.first_record_of_data_page.push_back(r);
      data_slots_ = 0;
    }
    const std::size_t at = kHeader + static_cast<std::size_t>(data_slots_++) * slot_;
    if (six_) Put16(data_->bytes, at, 1);
    std::memcpy(data_->bytes.data() + at + prefix_, record.data(), spec_.record_length);
    std::size_t tail = at + prefix_ + spec_.record_length;
    if (spec_.variable) {
      uint32_t page = 0xFFFFFF;
      uint8_t fragment = 0xFF;
      const std::vector<uint8_t> rest(record.begin() + spec_.record_length, record.end());
      if (!rest.empty() && !WriteVariable(r, rest, page, fragment)) return false;
      if (spec_.damage.variable_pointer_outside == r) page = kOutsidePage, fragment = 0;
      // WriteVariable may have flushed pages, never this data page.
      PutVarPointer(data_->bytes, tail, page, fragment);
      tail += 4;
    }
    for (const KeySpec& key : spec_.keys) {
      if (!HasLinkedDuplicates(key)) continue;
      std::fill(data_->bytes.begin() + static_cast<std::ptrdiff_t>(tail),
                data_->bytes.begin() + static_cast<std::ptrdiff_t>(tail + 8), 0xFF);
      tail += 8;
    }
    return true;
  }

  // Bytes a new fragment may hold in the current variable page.
  std::size_t Room(bool pointer) const {
    const std::size_t top = (ps_ - 1) / 2;
    if (var_fragments_ >= 254) return 0;
    const std::size_t lowest = 2 * (top - (var_fragments_ + 1));
    const std::size_t used = var_free_ + (pointer ? 4 : 0);
    return lowest > used ? lowest - used : 0;
  }

  bool NewVariablePage() {
    if (var_ && !Flush(*var_)) return false;
    var_ = NewPage('V');
    if (!six_) Put16(var_->bytes, 0, 0), Put16(var_->bytes, 2, var_->number);
    std::fill(var_->bytes.begin() + kHeader, var_->bytes.begin() + kHeader + 4, 0xFF);
    var_fragments_ = 0;
    var_free_ = kFirstFragment;
    return true;
  }

  void AddFragment(const uint8_t* data, std::size_t length, bool pointer, uint32_t next_page,
                   uint8_t next_fragment, bool chained_5x) {
    const std::size_t top = (ps_ - 1) / 2;
    const std::size_t start = var_free_;
    if (pointer) PutVarPointer(var_->bytes, start, next_page, next_fragment);
    const std::size_t data_at = start + (pointer ? 4 : 0);
    if (length > 0) std::memcpy(var_->bytes.data() + data_at, data, length);
    var_free_ = data_at + length;
    Put16(var_->bytes, 2 * (top - var_fragments_), start | (chained_5x ? 0x8000 : 0));
    ++var_fragments_;
    Put16(var_->bytes, 2 * (top - var_fragments_), var_free_);
    Put16(var_->bytes, 4, var_fragments_);
  }

  bool WriteVariable(uint64_t r, const std::vector<uint8_t>& rest, uint32_t& first_page,
                     uint8_t& first_fragment) {
    const bool broken = spec_.damage.fragment_outside == r;
    std::size_t done = 0;
    bool first = true;
    while (done < rest.size()) {
      if (!var_ && !NewVariablePage()) return false;
      const std::size_t left = rest.size() - done;
      const bool final_pointer = six_ || (first && broken);
      std::size_t take = 0;
      bool last = false;
      if (left <= Room(final_pointer)) {
        take = left, last = true;
      } else if (Room(true) >= kMinFragmentData) {
        take = Room(true);
      } else {
        if (!NewVariablePage()) return false;
        continue;
      }
      if (first) first_page = var_->number, first_fragment = var_fragments_;
      const bool pointer = !last || final_pointer;
      uint32_t next_page = last ? 0xFFFFFF : PeekNumber();
      uint8_t next_fragment = last ? 0xFF : 0;
      if (first && broken) next_page = kOutsidePage, next_fragment = 0;
      AddFragment(rest.data() + done, take, pointer, next_page, next_fragment, !six_ && pointer);
      done += take;
      first = false;
      if (!last && !NewVariablePage()) return false;
    }
    return true;
  }

  bool WriteAllocationTable() {
    const uint32_t per_pair = ps_ / 4 - 2;
    const std::size_t pairs = std::max<std::size_t>(1, (pat_.size() + per_pair - 1) / per_pair);
    for (std::size_t pair = 0; pair < pairs; ++pair) {
      std::vector<uint8_t> page(ps_, 0);
      page[0] = 'P', page[1] = 'P';
      Put16(page, 2, 1);
      for (uint32_t n = 1; n <= per_pair; ++n) {
        const std::size_t logical = pair * per_pair + n;
        if (logical > pat_.size()) break;
        uint64_t physical = pat_[logical - 1].physical;
        const auto data = std::find(data_index_of_number_.begin(), data_index_of_number_.end(),
                                    static_cast<uint32_t>(logical));
        if (spec_.damage.pat_entry_outside &&
            data - data_index_of_number_.begin() ==
                static_cast<std::ptrdiff_t>(*spec_.damage.pat_entry_outside))
          physical = kOutsidePage;
        PutPageRef(page, 4 + 4 * n, static_cast<uint32_t>(physical), pat_[logical - 1].type);
      }
      const uint64_t at = 2 + pair * (ps_ / 4);
      Put32(page, 4, 1);
      if (!WritePhysical(at, page)) return false;
      Put32(page, 4, 2);  // the second page of the pair is the current one
      if (!WritePhysical(at + 1, page)) return false;
    }
    return true;
  }

  bool WriteFcr() {
    std::vector<uint8_t> fcr(ps_, 0);
    if (six_) {
      fcr[0] = 'F', fcr[1] = 'C';
      Put16(fcr, 0x4A, spec_.format == Format::k61 ? 0x0610 : 0x0600);
    } else {
      fcr[7] = 4;
      PutSwapped32(fcr, 0x10, 0xFFFFFFFF);  // no deleted records
    }
    Put16(fcr, 0x08, ps_);
    std::size_t segments = 0;
    for (const KeySpec& key : spec_.keys) segments += key.segments.size();
    Put16(fcr, 0x14, static_cast<uint32_t>(spec_.keys.size()));
    Put16(fcr, 0x16, spec_.record_length);
    Put16(fcr, 0x18, slot_);
    PutSwapped32(fcr, 0x1A,
                 static_cast<uint32_t>(static_cast<int64_t>(report_.records) +
                                       spec_.damage.record_count_delta));
    PutSwapped32(fcr, 0x26, six_ ? next_logical_ - 1 : static_cast<uint32_t>(next_physical_));
    fcr[0x38] = spec_.variable ? 0xFF : 0x00;
    Put16(fcr, 0x106, spec_.variable ? 1 : 0);

    const std::size_t first_def = 0x110;
    std::size_t table = ps_ == 4096 ? 0x0F10 : first_def + 30 * segments;
    if (first_def + 30 * segments > (six_ ? table : ps_) || table + 2 * spec_.keys.size() > ps_)
      return false;
    if (six_) {
      fcr[0x76] = static_cast<uint8_t>(spec_.keys.size());
      Put16(fcr, 0x78, static_cast<uint32_t>(table));
    }
    std::size_t at = first_def;
    std::size_t dup_index = 0;
    for (std::size_t k = 0; k < spec_.keys.size(); ++k) {
      const KeySpec& key = spec_.keys[k];
      if (six_) Put16(fcr, table + 2 * k, static_cast<uint32_t>(at));
      uint32_t key_length = 0;
      for (const SegmentSpec& seg : key.segments) key_length += seg.length;
      const bool dups = HasLinkedDuplicates(key);
      const uint32_t entry = key_length + (dups ? 8 : 4) + 4;
      const uint32_t dup_offset =
          dups ? static_cast<uint32_t>(prefix_ + spec_.record_length + (spec_.variable ? 4 : 0) +
                                       8 * dup_index++)
               : 0;
      for (std::size_t s = 0; s < key.segments.size(); ++s, at += 30) {
        const SegmentSpec& seg = key.segments[s];
        const bool more = s + 1 < key.segments.size();
        if (six_) {
          PutPageRef(fcr, at, 0xFFFFFF, static_cast<uint8_t>(0x80 + k));
        } else {
          PutSwapped32(fcr, at, 0xFFFFFFFF);
        }
        Put16(fcr, at + 0x06, seg.distinct);
        Put16(fcr, at + 0x08, more ? seg.flags | kFlagSegmented : seg.flags & ~kFlagSegmented);
        Put16(fcr, at + 0x0A, key_length);
        Put16(fcr, at + 0x0C, entry);
        Put16(fcr, at + 0x0E, (ps_ - 16) / entry);
        Put16(fcr, at + 0x12, dup_offset);
        Put16(fcr, at + 0x14, seg.offset + prefix_);
        Put16(fcr, at + 0x16, seg.length);
        if (six_) {
          fcr[at + 0x18] = static_cast<uint8_t>(0x80 + k);
          uint32_t acs_page = 0;
          if ((seg.flags & kFlagAcs) && !acs_numbers_.empty())
            acs_page =
                acs_numbers_[seg.acs >= 0 && static_cast<std::size_t>(seg.acs) < acs_numbers_.size()
                                 ? seg.acs
                                 : 0];
          fcr[at + 0x19] = static_cast<uint8_t>(acs_page >> 16);
          Put16(fcr, at + 0x1A, acs_page & 0xFFFF);
        }
        fcr[at + 0x1C] = seg.type;
        fcr[at + 0x1D] = seg.null_value;
      }
    }
    if (six_) {
      Put32(fcr, 4, 1);
      if (!WritePhysical(0, fcr)) return false;
      Put32(fcr, 4, 2);  // page 1 is the current FCR
      return WritePhysical(1, fcr);
    }
    return WritePhysical(0, fcr);
  }

  struct PatEntry {
    uint64_t physical;
    uint8_t type;
  };

  const FileSpec& spec_;
  int fd_;
  WriteReport& report_;
  const bool six_;
  const uint16_t ps_;
  uint16_t prefix_ = 0;
  uint16_t slot_ = 0;
  uint16_t slots_per_page_ = 0;
  uint64_t next_physical_ = 1;
  uint32_t next_logical_ = 1;
  std::vector<PatEntry> pat_;                   // 6.x: by logical page - 1
  std::vector<uint32_t> acs_numbers_;           // page number of each ACS
  std::vector<uint32_t> data_index_of_number_;  // page number of each data page
  std::optional<Page> data_;
  uint16_t data_slots_ = 0;
  std::optional<Page> var_;
  std::size_t var_fragments_ = 0;
  std::size_t var_free_ = kFirstFragment;
};

}  // namespace

bool WriteBtrieveFile(const std::string& path, const FileSpec& spec, const RecordSource& records,
                      WriteReport* report, std::string* error) {
  WriteReport local_report;
  std::string local_error;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = "cannot create " + path;
    return false;
  }
  Writer writer(spec, fd, report ? *report : local_report);
  const bool ok = writer.Run(records, error ? *error : local_error);
  return ::close(fd) == 0 && ok;
}

bool WriteBtrieveFile(const std::string& path, const FileSpec& spec,
                      const std::vector<std::vector<uint8_t>>& records, WriteReport* report,
                      std::string* error) {
  return WriteBtrieveFile(
      path, spec,
      [&](uint64_t index, std::vector<uint8_t>& record) {
        if (index >= records.size()) return false;
        record = records[index];
        return true;
      },
      report, error);
}

AcsSpec UpperCaseAcs(const std::string& name) {
  AcsSpec acs;
  acs.name = name;
  for (int i = 0; i < 256; ++i)
    acs.table[i] = static_cast<uint8_t>(i >= 'a' && i <= 'z' ? i - 'a' + 'A' : i);
  return acs;
}

}  // namespace btrtest
