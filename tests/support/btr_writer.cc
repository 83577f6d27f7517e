// The test-file writer: pages are laid out as records arrive and written with pwrite; then each
// key's index is built from the key values kept on the way, the duplicate chains are patched
// into the slots, and the PAT and the FCR, which depend on everything else, are written last.
#include "tests/support/btr_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "btrfile/key_compare.h"

namespace btrtest {
namespace {

constexpr std::size_t kHeader = 6;
constexpr std::size_t kFirstFragment = 12;  // after the header and six bytes the samples keep
constexpr std::size_t kMinFragmentData = 8;
constexpr uint32_t kOutsidePage = 0x7FFFFF;  // far past the end of any test file
constexpr uint16_t kFlagDuplicates = 0x0001, kFlagSegmented = 0x0010, kFlagAcs = 0x0020,
                   kFlagRepeating = 0x0080;
constexpr std::size_t kIndexHeader = 12;  // own reference, counter, entry count, rightmost child
constexpr uint32_t kNone = 0xFFFFFFFF;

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

uint32_t KeyLength(const KeySpec& key) {
  uint32_t n = 0;
  for (const SegmentSpec& seg : key.segments) n += seg.length;
  return n;
}
uint32_t EntryLength(const KeySpec& key) {
  return 4 + KeyLength(key) + (HasLinkedDuplicates(key) ? 8 : 4);
}

// The key as our engine compares it, with the ACS each segment names.
btrfile::KeyDefinition EngineKey(const FileSpec& spec, const KeySpec& key) {
  btrfile::KeyDefinition def;
  for (std::size_t s = 0; s < key.segments.size(); ++s) {
    const SegmentSpec& seg = key.segments[s];
    btrfile::KeySegment ks;
    ks.offset = seg.offset;
    ks.length = seg.length;
    ks.flags = s + 1 < key.segments.size() ? seg.flags | kFlagSegmented
                                           : static_cast<uint16_t>(seg.flags & ~kFlagSegmented);
    ks.type = seg.type;
    ks.null_value = seg.null_value;
    if ((seg.flags & kFlagAcs) && !spec.acs.empty()) {
      const std::size_t a =
          seg.acs >= 0 && static_cast<std::size_t>(seg.acs) < spec.acs.size() ? seg.acs : 0;
      ks.acs = std::make_shared<const btrfile::CollatingSequence>(spec.acs[a].table);
    }
    def.segments.push_back(std::move(ks));
  }
  return def;
}

// The key values of one key, kept per record in physical order while the records are placed.
struct KeyValues {
  explicit KeyValues(const btrfile::KeyDefinition& def) : cmp(def), length(cmp.key_length()) {}
  btrfile::KeyComparator cmp;
  std::size_t length;
  std::vector<uint8_t> values;
  std::vector<bool> left_out;
  const uint8_t* Value(uint64_t r) const { return values.data() + r * length; }
};

// One index entry: records order[begin, begin + count) of its key (one, or a duplicate chain).
struct Entry {
  uint64_t begin;
  uint32_t count;
};

// One index page of a tree under construction.
struct Node {
  uint32_t number = 0;
  uint64_t lo = 0;  // first entry of its subtree
  std::vector<uint64_t> entries;
  std::vector<std::size_t> children;  // nodes; entries.size() + 1 of them, none on a leaf
  std::ptrdiff_t parent = -1;
  std::size_t child_slot = 0;  // which child of its parent: entry index, or entries.size()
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
    const std::size_t fixed_end = prefix_ + spec.record_length;
    const bool chains_first = spec.variable && spec.chains_before_variable_pointer;
    var_pointer_at_ = chains_first ? fixed_end + 8 * dups : fixed_end;
    std::size_t chain_at = chains_first ? fixed_end : fixed_end + (spec.variable ? 4 : 0);
    for (const KeySpec& key : spec.keys) {
      chain_offset_.push_back(HasLinkedDuplicates(key) ? static_cast<uint16_t>(chain_at) : 0);
      if (HasLinkedDuplicates(key)) chain_at += 8;
    }
    slot_ =
        static_cast<uint16_t>(prefix_ + spec.record_length + (spec.variable ? 4 : 0) + 8 * dups);
    next_physical_ = six_ ? 4 : 1;
    for (const KeySpec& key : spec.keys) values_.emplace_back(EngineKey(spec, key));
  }

  bool Run(const RecordSource& source, std::string& error) {
    if (ps_ < 512 || ps_ > 4096 || ps_ % 512 != 0) return Fail(error, "page size");
    if (spec_.record_length == 0 || slot_ > ps_ - kHeader) return Fail(error, "record length");
    if (!six_ && spec_.acs.size() > 1) return Fail(error, "5.x files hold one ACS");
    for (const KeySpec& key : spec_.keys)
      if (key.segments.empty()) return Fail(error, "a key without segments");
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
      if (LastSlotReadsAsNeverUsed(r))
        return Fail(error, "record " + std::to_string(r) +
                               ": a 5.x slot whose bytes after the first four are all zero reads "
                               "as never used");
      report_.records = r + 1;
    }
    if ((data_ && !Flush(*data_)) || (var_ && !Flush(*var_))) return Fail(error, "write");
    const off_t data_end = ::lseek(fd_, 0, SEEK_END);
    if (spec_.damage.index && spec_.damage.index->key >= spec_.keys.size())
      return Fail(error, "index damage names no key");
    for (std::size_t k = 0; k < spec_.keys.size(); ++k)
      if (!WriteIndex(k, error)) return false;
    if (!WriteChains()) return Fail(error, "write");
    if (six_ && !WriteAllocationTable()) return Fail(error, "write");
    if (!WriteFcr()) return Fail(error, "write");
    off_t size = ::lseek(fd_, 0, SEEK_END);
    if (spec_.damage.truncate_bytes > 0) {
      size = std::max<off_t>(0, data_end - static_cast<off_t>(spec_.damage.truncate_bytes));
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
      if (!six_) PutSwapped32(data_->bytes, 0, data_->number);
      Put16(data_->bytes, 4, 0x8001);
      if (spec_.damage.break_data_page == report_.first_record_of_data_page.size())
        std::fill(data_->bytes.begin(), data_->bytes.begin() + 4, 0xEE);
      data_index_of_number_.push_back(data_->number);
      report_.first_record_of_data_page.push_back(r);
      data_slots_ = 0;
    }
    const std::size_t at = kHeader + static_cast<std::size_t>(data_slots_++) * slot_;
    const bool deleted =
        std::find(spec_.deleted.begin(), spec_.deleted.end(), r) != spec_.deleted.end();
    if (six_) Put16(data_->bytes, at, deleted ? 0 : 1);
    std::memcpy(data_->bytes.data() + at + prefix_, record.data(), spec_.record_length);
    const uint64_t address = uint64_t{data_->number} * ps_ + at;
    if (address > 0xFFFFFFFE) return false;
    addresses_.push_back(static_cast<uint32_t>(address));
    for (KeyValues& kv : values_) {
      const std::size_t n = kv.values.size();
      kv.values.resize(n + kv.length);
      kv.cmp.Extract(std::span<const uint8_t>(record.data(), spec_.record_length),
                     kv.values.data() + n);
      kv.left_out.push_back(deleted || kv.cmp.IsLeftOut(kv.values.data() + n));
    }
    if (deleted) {
      // The chain runs from the last deleted slot back to the first.
      if (!six_) PutSwapped32(data_->bytes, at, last_deleted_);
      last_deleted_ = static_cast<uint32_t>(address);
      ++deleted_count_;
      if (spec_.variable) PutVarPointer(data_->bytes, at + var_pointer_at_, 0xFFFFFF, 0xFF);
      return true;
    }
    if (spec_.damage.key_bytes_changed && spec_.damage.key_bytes_changed->record == r) {
      const std::size_t key = spec_.damage.key_bytes_changed->key;
      if (key >= spec_.keys.size()) return false;
      data_->bytes[at + prefix_ + spec_.keys[key].segments.front().offset] ^= 0x01;
    }
    if (spec_.variable) {
      uint32_t page = 0xFFFFFF;
      uint8_t fragment = 0xFF;
      const std::vector<uint8_t> rest(record.begin() + spec_.record_length, record.end());
      if (!rest.empty() && !WriteVariable(r, rest, page, fragment)) return false;
      if (spec_.damage.variable_pointer_outside == r) page = kOutsidePage, fragment = 0;
      if (!rest.empty()) {
        if (spec_.damage.fragment_shared == r && last_variable_)
          page = last_variable_->first, fragment = last_variable_->second;
        last_variable_ = {page, fragment};
      }
      // WriteVariable may have flushed pages, never this data page.
      PutVarPointer(data_->bytes, at + var_pointer_at_, page, fragment);
    }
    // The chains are patched in once the index is known; a record left out of an index keeps
    // these ends.
    for (const uint16_t chain : chain_offset_) {
      if (chain == 0) continue;
      std::fill(data_->bytes.begin() + static_cast<std::ptrdiff_t>(at + chain),
                data_->bytes.begin() + static_cast<std::ptrdiff_t>(at + chain + 8), 0xFF);
    }
    return true;
  }

  // Whether the slot just placed for record `r` holds zeros after its first four bytes. A 5.x
  // page fills front to back, and such a slot, when its first four bytes read as a record
  // address inside the file, is taken for the first one never used: the page would lose it and
  // every slot after it. Any four bytes are inside a file large enough (a test may extend one),
  // so the writer refuses the record whatever its first four bytes and the file's size. Chain
  // ends and variable pointers (FF) keep most slots clear of it; deleted slots are free anyway.
  bool LastSlotReadsAsNeverUsed(uint64_t r) const {
    if (six_ || std::find(spec_.deleted.begin(), spec_.deleted.end(), r) != spec_.deleted.end())
      return false;
    const auto slot = data_->bytes.begin() +
                      static_cast<std::ptrdiff_t>(kHeader + std::size_t{data_slots_ - 1u} * slot_);
    return std::all_of(slot + std::min<std::ptrdiff_t>(4, slot_), slot + slot_,
                       [](uint8_t b) { return b == 0; });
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
    if (!six_) PutSwapped32(var_->bytes, 0, var_->number);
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

  // A page reference as index pages hold it: 6.x typed for the key, 5.x the page number.
  void PutIndexRef(std::vector<uint8_t>& b, std::size_t at, uint32_t page, std::size_t k) const {
    if (page == kNone) {
      Put32(b, at, kNone);
    } else if (six_) {
      PutPageRef(b, at, page, static_cast<uint8_t>(0x80 + k));
    } else {
      PutSwapped32(b, at, page);
    }
  }

  uint32_t NewIndexNumber(std::size_t k) {
    if (six_) {
      while (IsPatPage(next_physical_)) ++next_physical_;
      pat_.push_back({next_physical_++, static_cast<uint8_t>(0x80 + k)});
      return next_logical_++;
    }
    return static_cast<uint32_t>(next_physical_++);
  }

  // Builds the subtree of entries [lo, hi) with `levels` levels of pages: leaves take the
  // entries themselves; an interior page splits them among as few children as can hold them,
  // evenly, with one entry between each two children, so that all leaves lie at one depth.
  std::size_t Build(std::vector<Node>& nodes, std::size_t k, uint64_t lo, uint64_t hi,
                    uint32_t levels, const std::vector<uint64_t>& holds) {
    const std::size_t me = nodes.size();
    nodes.emplace_back();
    nodes[me].lo = lo;
    const uint64_t n = hi - lo;
    if (levels == 1) {
      for (uint64_t e = lo; e < hi; ++e) nodes[me].entries.push_back(e);
    } else {
      const uint64_t below = holds[levels - 1] + 1;  // entries + 1 a child subtree holds at most
      const uint64_t fill = holds[1];
      uint64_t children = std::clamp<uint64_t>((n + 1 + below - 1) / below, 2, fill + 1);
      children = std::min<uint64_t>(children, n + 1);
      const uint64_t in_children = n - (children - 1);
      uint64_t at = lo;
      for (uint64_t c = 0; c < children; ++c) {
        const uint64_t size = in_children / children + (c < in_children % children ? 1 : 0);
        const std::size_t child = Build(nodes, k, at, at + size, levels - 1, holds);
        nodes[child].parent = static_cast<std::ptrdiff_t>(me);
        nodes[child].child_slot = nodes[me].entries.size();
        nodes[me].children.push_back(child);
        at += size;
        if (c + 1 < children) nodes[me].entries.push_back(at++);
      }
    }
    nodes[me].number = NewIndexNumber(k);
    return me;
  }

  // Writes key k's index pages and remembers its root and distinct count for the FCR.
  bool WriteIndex(std::size_t k, std::string& error) {
    const KeySpec& key = spec_.keys[k];
    const KeyValues& kv = values_[k];
    const bool linked = HasLinkedDuplicates(key);
    const uint32_t entry_length = EntryLength(key);
    const uint32_t capacity = (ps_ - kIndexHeader) / entry_length;
    const uint32_t fill = spec_.index_page_entries > 0
                              ? std::min<uint32_t>(capacity, spec_.index_page_entries)
                              : capacity;

    std::vector<uint64_t> order;
    for (uint64_t r = 0; r < addresses_.size(); ++r)
      if (!kv.left_out[r]) order.push_back(r);
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
      return kv.cmp.Compare(kv.Value(a), kv.Value(b)) < 0;
    });
    // Entries that disagree with their records, the tree still well formed.
    std::vector<std::pair<uint64_t, uint64_t>> led_elsewhere;  // record, the record led to
    for (const EntryEdit& edit : spec_.damage.entry_edits) {
      if (edit.key != k) continue;
      if (linked) return Fail(error, "entry edits need a key without linked duplicates");
      const auto it = std::find(order.begin(), order.end(), edit.record);
      if (it == order.end() || edit.other >= addresses_.size())
        return Fail(error, "key " + std::to_string(k) + ": no entry of that record to edit");
      if (edit.kind == EntryEdit::Kind::kDrop) order.erase(it);
      if (edit.kind == EntryEdit::Kind::kTwice) order.insert(it, edit.record);
      if (edit.kind == EntryEdit::Kind::kPointAt)
        led_elsewhere.emplace_back(edit.record, edit.other);
    }
    const auto address_in_entry = [&](uint64_t r) {
      for (const auto& [from, to] : led_elsewhere)
        if (from == r) return addresses_[to];
      return addresses_[r];
    };
    std::vector<Entry> entries;
    uint32_t distinct = 0;
    for (uint64_t i = 0; i < order.size(); ++i) {
      const bool same = i > 0 && kv.cmp.Compare(kv.Value(order[i - 1]), kv.Value(order[i])) == 0;
      distinct += same ? 0 : 1;
      if (linked && same) {
        ++entries.back().count;
      } else {
        entries.push_back({i, 1});
      }
    }

    if (entries.size() > 1 && fill < 2)
      return Fail(error, "key " + std::to_string(k) + ": an index page holds one entry");
    // holds[l]: most entries a subtree of l levels holds.
    std::vector<uint64_t> holds{0, fill};
    while (holds.back() < entries.size()) holds.push_back((holds.back() + 1) * (fill + 1) - 1);
    const uint32_t levels = static_cast<uint32_t>(holds.size() - 1);
    std::vector<Node> nodes;
    const std::size_t root = Build(nodes, k, 0, entries.size(), levels, holds);

    // Where each entry lies, and the position in key order of each entry's first record.
    std::vector<std::size_t> page_of(entries.size());
    for (std::size_t n = 0; n < nodes.size(); ++n)
      for (uint64_t e : nodes[n].entries) page_of[e] = n;
    auto position = [&](uint64_t e) {
      return e < entries.size() ? entries[e].begin : order.size();
    };

    // Damage, decided before the pages are written.
    const std::optional<IndexDamage>& damage = spec_.damage.index;
    const bool damaged = damage && damage->key == k;
    std::ptrdiff_t count_node = -1, ref_node = -1;
    uint32_t bad_ref = 0;
    bool bad_root = false;
    uint64_t swap_entry = kNone64, pointer_entry = kNone64;
    uint32_t bad_pointer = 0;
    if (damaged) {
      WriteReport::IndexDamageAt at;
      at.entry = damage->entry;
      const bool chain = damage->fault == IndexFault::kChainLeavesKey ||
                         damage->fault == IndexFault::kChainLoops ||
                         damage->fault == IndexFault::kChainBroken;
      if (chain) {
        if (!linked) return Fail(error, "key " + std::to_string(k) + " has no duplicate chains");
        const uint32_t members = damage->fault == IndexFault::kChainBroken ? 3 : 2;
        while (at.entry < entries.size() && entries[at.entry].count < members) ++at.entry;
      }
      const bool swap = damage->fault == IndexFault::kOutOfOrder;
      if (at.entry + (swap ? 1 : 0) >= entries.size())
        return Fail(error, "key " + std::to_string(k) + ": no entry to damage there");
      const Entry& e = entries[at.entry];
      const std::size_t node = page_of[at.entry];
      switch (damage->fault) {
        case IndexFault::kChildOutside:
        case IndexFault::kChildNotIndex:
          if (data_index_of_number_.empty()) return Fail(error, "no data page to name");
          bad_ref = damage->fault == IndexFault::kChildOutside ? kOutsidePage
                                                               : data_index_of_number_.front();
          at.at = position(nodes[node].lo);
          if (nodes[node].parent < 0) {
            bad_root = true;
            at.from = at.at;
          } else {
            ref_node = static_cast<std::ptrdiff_t>(node);
            at.from = position(nodes[static_cast<std::size_t>(nodes[node].parent)].lo);
          }
          break;
        case IndexFault::kEntryCount:
          count_node = static_cast<std::ptrdiff_t>(node);
          at.from = at.at = position(nodes[node].lo);
          break;
        case IndexFault::kOutOfOrder:
          swap_entry = at.entry;
          at.at = e.begin + entries[at.entry + 1].count;
          at.from = std::min(position(nodes[node].lo), position(nodes[page_of[at.entry + 1]].lo));
          break;
        case IndexFault::kRecordPointer:
          pointer_entry = at.entry;
          bad_pointer = NoRecordAddress();
          at.from = at.at = e.begin;
          break;
        case IndexFault::kChainLeavesKey:
          at.from = at.at = e.begin + 1;
          break;
        case IndexFault::kChainLoops:
          // A walk may already refuse the last record, whose onward pointer is not the end.
          at.at = e.begin + e.count;
          at.from = at.at - 1;
          break;
        case IndexFault::kChainBroken:
          at.from = at.at = e.begin + 1;
          break;
      }
      report_.index_damage = at;
    }

    // The chains of linked duplicates, in the records' physical order.
    if (linked) {
      const uint16_t chain = chain_offset_[k];
      for (uint64_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        for (uint32_t m = 0; m < e.count; ++m) {
          const uint64_t r = order[e.begin + m];
          uint32_t prev = m > 0 ? addresses_[order[e.begin + m - 1]] : kNone;
          uint32_t next = m + 1 < e.count ? addresses_[order[e.begin + m + 1]] : kNone;
          if (damaged && i == report_.index_damage->entry) {
            if (damage->fault == IndexFault::kChainLeavesKey && m == 0)
              next = addresses_[order[entries[i + 1 < entries.size() ? i + 1 : i - 1].begin]];
            if (damage->fault == IndexFault::kChainLoops && m + 1 == e.count)
              next = addresses_[order[e.begin]];
            if (damage->fault == IndexFault::kChainBroken && m == 1) next = kNone;
          }
          chains_.push_back({SlotFileOffset(addresses_[r]) + chain, prev, next});
        }
      }
    }

    std::vector<uint8_t> page(ps_);
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      const Node& node = nodes[n];
      std::fill(page.begin(), page.end(), 0);
      PutIndexRef(page, 0, node.number, k);
      // A usage counter; bit 15 stays clear, which tells 5.x index pages from data pages.
      Put16(page, 4, static_cast<uint32_t>(std::min<uint64_t>(addresses_.size(), 0x7FFF)));
      Put16(page, 6,
            static_cast<uint32_t>(
                static_cast<std::ptrdiff_t>(n) == count_node ? capacity + 1 : node.entries.size()));
      auto child = [&](std::size_t slot) {
        if (node.children.empty()) return kNone;
        const std::size_t c = node.children[slot];
        return static_cast<std::ptrdiff_t>(c) == ref_node ? bad_ref : nodes[c].number;
      };
      PutIndexRef(page, 8, child(node.entries.size()), k);
      for (std::size_t i = 0; i < node.entries.size(); ++i) {
        uint64_t e = node.entries[i];
        if (swap_entry != kNone64 && (e == swap_entry || e == swap_entry + 1))
          e = e == swap_entry ? e + 1 : e - 1;
        const Entry& entry = entries[e];
        const std::size_t at = kIndexHeader + i * entry_length;
        PutIndexRef(page, at, child(i), k);
        std::memcpy(page.data() + at + 4, kv.Value(order[entry.begin]), kv.length);
        const std::size_t ptr = at + 4 + kv.length;
        const uint32_t first =
            e == pointer_entry ? bad_pointer : address_in_entry(order[entry.begin]);
        PutSwapped32(page, ptr, first);
        if (linked) PutSwapped32(page, ptr + 4, addresses_[order[entry.begin + entry.count - 1]]);
      }
      if (!WritePhysical(PhysicalOf(node.number), page)) return Fail(error, "write");
    }

    IndexInFcr fcr;
    fcr.root = bad_root ? bad_ref : nodes[root].number;
    fcr.distinct = distinct;
    fcr.capacity = static_cast<uint16_t>(capacity);
    index_fcr_.push_back(fcr);
    WriteReport::Index rep;
    rep.root = nodes[root].number;
    rep.levels = levels;
    rep.pages = nodes.size();
    rep.entries = entries.size();
    rep.records = order.size();
    rep.distinct = distinct;
    report_.indexes.push_back(rep);
    return true;
  }

  // The file offset of the slot a record address names.
  uint64_t SlotFileOffset(uint32_t address) const {
    return PhysicalOf(address / ps_) * ps_ + address % ps_;
  }

  // An address where no record lives: the first free slot of the last data page, or when that
  // page is full, the header of the first data page.
  uint32_t NoRecordAddress() const {
    if (data_ && data_slots_ < slots_per_page_)
      return data_->number * ps_ + static_cast<uint32_t>(kHeader + data_slots_ * slot_);
    return data_index_of_number_.front() * ps_;
  }

  // Patches the duplicate-chain pointers into the slots written already, a page at a time.
  bool WriteChains() {
    std::sort(chains_.begin(), chains_.end(),
              [](const Chain& a, const Chain& b) { return a.at < b.at; });
    std::vector<uint8_t> page(ps_);
    for (std::size_t i = 0; i < chains_.size();) {
      const uint64_t physical = chains_[i].at / ps_;
      if (::pread(fd_, page.data(), ps_, static_cast<off_t>(physical * ps_)) != ps_) return false;
      for (; i < chains_.size() && chains_[i].at / ps_ == physical; ++i) {
        const std::size_t at = chains_[i].at % ps_;
        PutSwapped32(page, at, chains_[i].prev);
        PutSwapped32(page, at + 4, chains_[i].next);
      }
      if (!WritePhysical(physical, page)) return false;
    }
    chains_.clear();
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
        // The entry of data page number `outside` (in physical order) names a page past the end.
        const std::optional<uint64_t>& outside = spec_.damage.pat_entry_outside;
        if (outside && *outside < data_index_of_number_.size() &&
            data_index_of_number_[*outside] == logical)
          physical = kOutsidePage;
        PutPageRef(page, 4 + 4 * n, static_cast<uint32_t>(physical), pat_[logical - 1].type);
      }
      const uint64_t at = 2 + pair * (ps_ / 4);
      Put32(page, 4, 1);
      if (!WritePhysical(at, page)) return false;
      if (const std::optional<uint64_t>& d = spec_.damage.pat_entry_doubled) {
        if (*d + 1 >= data_index_of_number_.size()) return false;
        const uint32_t logical = data_index_of_number_[*d];
        if (logical > pair * per_pair && logical <= (pair + 1) * per_pair)
          PutPageRef(page, 4 + 4 * (logical - pair * per_pair),
                     static_cast<uint32_t>(pat_[data_index_of_number_[*d + 1] - 1].physical),
                     pat_[logical - 1].type);
      }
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
      PutSwapped32(fcr, 0x10, last_deleted_);  // the deleted chain, 0xFFFFFFFF when empty
    }
    Put16(fcr, 0x08, ps_);
    std::size_t segments = 0;
    for (const KeySpec& key : spec_.keys) segments += key.segments.size();
    Put16(fcr, 0x14, static_cast<uint32_t>(spec_.keys.size()));
    Put16(fcr, 0x16, spec_.record_length);
    Put16(fcr, 0x18, slot_);
    PutSwapped32(fcr, 0x1A,
                 static_cast<uint32_t>(static_cast<int64_t>(report_.records - deleted_count_) +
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
    for (std::size_t k = 0; k < spec_.keys.size(); ++k) {
      const KeySpec& key = spec_.keys[k];
      const IndexInFcr& index = index_fcr_[k];
      if (six_) Put16(fcr, table + 2 * k, static_cast<uint32_t>(at));
      // The root, counts and lengths live in a key's first definition; its further segments
      // hold zeros there.
      for (std::size_t s = 0; s < key.segments.size(); ++s, at += 30) {
        const SegmentSpec& seg = key.segments[s];
        const bool more = s + 1 < key.segments.size();
        if (s == 0) {
          if (six_) {
            PutPageRef(fcr, at, index.root, static_cast<uint8_t>(0x80 + k));
          } else {
            PutSwapped32(fcr, at, index.root);
          }
          // The distinct count: its low 16 bits at 0x06, the high ones (never seen set) at 0x04.
          PutSwapped32(fcr, at + 0x04, index.distinct);
          Put16(fcr, at + 0x0A, KeyLength(key));
          Put16(fcr, at + 0x0C, EntryLength(key));
          Put16(fcr, at + 0x0E, index.capacity);
          Put16(fcr, at + 0x10, index.capacity / 2u);
          Put16(fcr, at + 0x12, chain_offset_[k]);
          if (six_) fcr[at + 0x18] = static_cast<uint8_t>(0x80 + k);
        }
        Put16(fcr, at + 0x08, more ? seg.flags | kFlagSegmented : seg.flags & ~kFlagSegmented);
        Put16(fcr, at + 0x14, seg.offset + prefix_);
        Put16(fcr, at + 0x16, seg.length);
        if (six_) {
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
  struct IndexInFcr {
    uint32_t root = kNone;
    uint32_t distinct = 0;
    uint16_t capacity = 0;
  };
  struct Chain {
    uint64_t at;  // file offset of a slot's chain bytes
    uint32_t prev, next;
  };
  static constexpr uint64_t kNone64 = ~uint64_t{0};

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
  std::size_t var_pointer_at_ = 0;      // in the slot
  std::vector<uint16_t> chain_offset_;  // in the slot, per key; 0 without linked duplicates
  std::vector<KeyValues> values_;       // per key
  std::vector<uint32_t> addresses_;     // record pointer of each record, physical order
  uint32_t last_deleted_ = 0xFFFFFFFF;  // the head of the deleted chain
  uint64_t deleted_count_ = 0;
  std::vector<IndexInFcr> index_fcr_;  // per key, once its index is written
  std::vector<Chain> chains_;
  std::optional<std::pair<uint32_t, uint8_t>> last_variable_;  // first fragment of the last
                                                               // record with a variable part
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
