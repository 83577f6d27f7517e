// The structure check: a sequential pass over the data pages that sums, per key and per bucket
// of record addresses, a hash of every record's key value and address; a walk of every key's
// index pages that takes the same sums off for its entries; and, where a bucket does not come
// to zero, a narrowed second look at the records and entries of that bucket alone, which names
// each difference. Then the pages (page_accounting.cc).
#include "deepcheck/deep_check.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "btrfile/byte_reader.h"
#include "btrfile/open_file.h"
#include "btrfile/page_source.h"
#include "btrfile/physical_order.h"
#include "deepcheck/page_accounting.h"
#include "deepcheck/tree_walk.h"
#include "platform/cp1251.h"

namespace deepcheck {
namespace {

using plat::operator""_cp;

constexpr uint32_t kNone = 0xFFFFFFFF;

// For Check::PageRecords: the visit reads no page.
struct NoReload {
  bool operator()() const { return true; }
};
constexpr std::size_t kMaxBuckets = 4096;

// A bit for each fragment of one range, in one block zeroed by the allocator, which takes blocks
// this large straight from the system: pages of it that no fragment falls in are never touched
// and cost no resident memory (a sparse file), and a bit costs no look-up. The block serves
// every range in turn, cleared between them as far as bits were set: the allocator would
// take a block freed and asked for again from its heap, and zero all of it.
class RangeBits {
 public:
  explicit RangeBits(uint64_t bits)
      : words_(static_cast<uint64_t*>(
            std::calloc(static_cast<std::size_t>(std::max<uint64_t>(1, (bits + 63) / 64)), 8))) {
    if (words_ == nullptr) throw std::bad_alloc();
  }
  ~RangeBits() { std::free(words_); }
  RangeBits(const RangeBits&) = delete;
  RangeBits& operator=(const RangeBits&) = delete;
  // Whether bit n was set; it is set now.
  bool TestAndSet(uint64_t n) {
    const std::size_t at = static_cast<std::size_t>(n / 64);
    uint64_t& word = words_[at];
    const uint64_t bit = uint64_t{1} << (n % 64);
    const bool was = (word & bit) != 0;
    word |= bit;
    low_ = std::min(low_, at), high_ = std::max(high_, at + 1);
    return was;
  }
  void Clear() {
    if (low_ < high_) std::memset(words_ + low_, 0, (high_ - low_) * 8);
    low_ = SIZE_MAX, high_ = 0;
  }

 private:
  uint64_t* words_;
  std::size_t low_ = SIZE_MAX, high_ = 0;  // the words set since the last Clear
};

// What an item of the sums stands for: a record and its entry, or for linked duplicates a
// chain's first and last record and each link between two records.
enum Tag : uint64_t { kRecord = 1, kHead = 2, kTail = 3, kLink = 4 };

uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

// Words folded in by multiply and rotate, not mixed at the end: the hash goes into items,
// which mix it with the addresses (Item). Each step is one to one in its word, so two values
// that differ in one word of eight bytes never hash alike (values of up to eight bytes never).
// Key values are short, and every record hashes one per key.
uint64_t HashBytes(const uint8_t* p, std::size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (uint64_t{n} * 0xC2B2AE3D27D4EB4Full);
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = ((h ^ w) * 0x9FB21C651E98DF25ull);
    h = (h << 29) | (h >> 35);
  }
  // The last 1 to 7 bytes, in loads of a fixed size (overlapping where they must).
  uint64_t w = 0;
  if (n >= 4) {
    uint32_t low, high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    w = low | uint64_t{high} << 32;
  } else if (n > 0) {
    w = p[0] | uint64_t{p[n / 2]} << 8 | uint64_t{p[n - 1]} << 16;
  }
  return h ^ (w * 0xD6E8FEB86659FD93ull);
}

// One item of the sums: the value's hash and the spread addresses, mixed together.
uint64_t Item(Tag tag, uint64_t a, uint64_t b, uint64_t value) {
  return Mix(value ^ (a * 0x9E3779B97F4A7C15ull) ^ ((b + tag) * 0x632BE59BD9B4E019ull));
}

std::string Num(uint64_t v) {
  return std::to_string(v);
}

// One key: its walk, the sums of its buckets (records' items added, entries' taken off), and
// whether its two sides could be compared.
struct KeyState {
  KeyState(btrfile::OpenFile& file, std::size_t k) : walk(file, k), number(k) {}
  TreeWalk walk;
  std::size_t number;
  bool usable = false;   // the definition can be read
  bool walked = false;   // the walk went through the whole tree
  bool compare = false;  // and the records were all read
  // Equal values have equal bytes: hashed as they stand, without a fold; a key of one segment
  // straight from the record.
  bool bytewise = false;
  bool one_segment = false;
  uint16_t offset = 0;  // of the one segment in the record
  std::size_t length = 0;
  uint16_t chain_at = 0;
  // Per bucket: the sum of the items and their number, side by side (one cache line a change).
  struct Tally {
    uint64_t sum = 0;
    int64_t count = 0;
  };
  std::vector<Tally> tally;
  uint64_t heads = 0;  // linked duplicates: records that begin a chain
  void Add(std::size_t b, uint64_t item) {
    tally[b].sum += item;
    ++tally[b].count;
  }
  void Take(std::size_t b, uint64_t item) {
    tally[b].sum -= item;
    --tally[b].count;
  }
  bool differs(std::size_t b) const { return tally[b].sum != 0 || tally[b].count != 0; }
};

// A record as the narrowed look keeps it.
struct KeptKey {
  uint64_t value = 0;
  uint32_t previous = kNone, next = kNone;
  bool included = false;
};
struct KeptRecord {
  uint32_t address = 0;
  int64_t number = 0;
  std::size_t first_key = 0;  // into Narrowed::keys
};
struct KeptEntry {
  uint64_t value = 0;
  uint32_t first = 0, last = 0, page = 0;
};

class Check {
 public:
  explicit Check(btrfile::OpenFile& file);

  // A candidate page another reader of the file loaded (FileCheck::Loaded).
  void Loaded(uint64_t index, int16_t status, const btrfile::DataPage& page);
  bool Run(const Hooks& hooks);

 private:
  bool StoppedNow() {
    if (!stopped_ && hooks_->stopped && hooks_->stopped()) stopped_ = true;
    return stopped_;
  }
  // Progress: `pages` more pages read; told every so many pages.
  void Advance(uint64_t pages) {
    done_ += pages;
    if (done_ - told_ >= kTellEvery) Tell();
  }
  void Tell() {
    told_ = done_;
    if (hooks_->progress) hooks_->progress(std::min(done_, total_), total_);
  }
  void Found(std::string text, std::optional<int32_t> key, std::optional<uint64_t> page,
             std::optional<int64_t> record, std::optional<uint64_t> address) {
    Finding f;
    f.text = std::move(text);
    f.key = key, f.page = page, f.record = record, f.address = address;
    hooks_->found(f);
  }
  std::size_t Bucket(uint64_t address) const {
    return static_cast<std::size_t>(std::min(address, span_bytes_ - 1) >> bucket_shift_);
  }
  // The hash of a key value by the key's order, or false when the record leaves it out.
  bool ValueOf(KeyState& k, std::span<const uint8_t> record, uint64_t& value) {
    const btrfile::KeyComparator& cmp = k.walk.comparator();
    const uint8_t* key = key_.data();
    if (k.one_segment && k.bytewise) {
      if (std::size_t{k.offset} + k.length > record.size()) return false;
      key = record.data() + k.offset;
    } else if (!cmp.Extract(record, key_.data())) {
      return false;
    }
    if (cmp.IsLeftOut(key)) return false;
    value = EntryValue(k, key);
    return true;
  }
  uint64_t EntryValue(KeyState& k, const uint8_t* key) {
    if (k.bytewise) return HashBytes(key, k.length);
    const btrfile::KeyComparator& cmp = k.walk.comparator();
    return HashBytes(folded_.data(), cmp.Fold(key, folded_.data()));
  }
  static void Chain(const KeyState& k, std::span<const uint8_t> slot, uint32_t& previous,
                    uint32_t& next) {
    const btrfile::ByteReader r(slot);
    previous = next = kNone;
    if (!r.Swapped32(k.chain_at, previous) || !r.Swapped32(k.chain_at + 4u, next))
      previous = next = kNone;
  }

  // Calls visit(number, address, record, slot) for every live record in physical order, from
  // candidate page `from` on, numbering them on from `number`; false when a data page could not
  // be read (each such page is a finding) or on a stop.
  template <typename Visit>
  bool Records(bool report, Visit&& visit, uint64_t from = 0, int64_t number = 0);
  // The same for the records of one data page; `reload` loads the page again after a visit
  // that read other pages in its place, false ending the page.
  template <typename Visit, typename Reload>
  void PageRecords(btrfile::DataPage& page, int64_t& number, Visit&& visit, Reload&& reload);
  // A live record into the sums of every key.
  void Gather(uint64_t address, std::span<const uint8_t> record, std::span<const uint8_t> slot);
  bool GatherRecords();
  // Where one walk of a record's fragment chain stopped: at its end (or a loop that the walk
  // of another range names), or at its first problem, `step` fragments in on page `page`.
  struct ChainEnd {
    enum What { kEnd, kOutside, kHeld, kNotVariable, kUnreadable } what = kEnd;
    uint32_t step = 0;
    uint32_t page = 0;
  };
  static constexpr uint64_t kFragmentsPerPage = 256;
  // Follows a chain from `pointer`, marking in `held` the fragments of [lo, hi) (numbered page
  // * 256 + fragment, the bits from lo); a fragment found marked is held before.
  // The fragments past a range that the walks of its pass met: the first and the last.
  struct Beyond {
    uint64_t first = UINT64_MAX;
    uint64_t last = 0;
  };
  ChainEnd WalkChain(btrfile::VariablePointer pointer, uint64_t limit, uint64_t lo, uint64_t hi,
                     RangeBits& held, Beyond& beyond, std::vector<uint8_t>& scratch);
  void Fragments();
  void WalkIndexes();
  void Narrow();
  void NarrowRound(const std::vector<bool>& selected);
  void Compare(KeyState& k, const std::vector<bool>& selected,
               const std::vector<KeptRecord>& records, const std::vector<KeptKey>& keys,
               const std::unordered_map<uint32_t, std::size_t>& at);

  btrfile::OpenFile& file_;
  const btrfile::FileLayout& layout_;
  btrfile::PhysicalOrder& order_;
  const Hooks* hooks_ = nullptr;
  std::vector<std::unique_ptr<KeyState>> keys_;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> folded_;
  std::vector<uint64_t> bucket_records_;  // live records per bucket
  PageFacts facts_;
  PageBits& reached_ = facts_.reached;  // index pages entered by any walk
  // Buckets are ranges of record addresses, each a power of two bytes long, so that a shift
  // (not a division) finds the bucket of every record and entry; together they cover the file.
  uint64_t span_bytes_ = 1;  // a power of two
  std::size_t buckets_ = 1;
  unsigned bucket_shift_ = 0;   // bytes of a bucket, as a power of two
  uint64_t narrow_budget_ = 0;  // records a narrowed look keeps
  uint64_t live_ = 0;
  bool records_whole_ = true;
  bool stopped_ = false;
  // Candidate pages another reader handed over (Loaded) have been gathered up to here, and the
  // live records on them counted.
  uint64_t handed_pages_ = 0;
  int64_t handed_records_ = 0;
  int handed_chain_ = 1;  // 5.x: 1 before the deleted chain was walked, then its status
  uint64_t handed_data_pages_ = 0;
  // Progress, in pages read: done, the estimate of all, and done when last told.
  static constexpr uint64_t kTellEvery = 64;
  uint64_t done_ = 0, total_ = 1, told_ = 0;
  uint64_t data_pages_seen_ = 0;  // by the record pass, handed ones included
};

template <typename Visit, typename Reload>
void Check::PageRecords(btrfile::DataPage& page, int64_t& number, Visit&& visit, Reload&& reload) {
  // A visit that reads no page (NoReload) leaves the page's bytes alone.
  constexpr bool reads = !std::is_same_v<std::decay_t<Reload>, NoReload>;
  btrfile::PageSource& source = file_.page_source();
  for (uint16_t slot = 0; slot < page.slot_limit; ++slot) {
    if (!order_.SlotUsed(page, slot)) continue;
    const std::size_t at =
        btrfile::PhysicalOrder::kPageHeader + std::size_t{slot} * layout_.slot_length;
    const btrfile::ByteReader r(page.bytes);
    std::span<const uint8_t> record, bytes;
    if (!r.Bytes(at, layout_.slot_length, bytes) ||
        !r.Bytes(at + layout_.slot_prefix, layout_.record_length, record))
      continue;
    ++number;
    if constexpr (reads) {
      const uint64_t epoch = source.epoch();
      visit(number, order_.Address(page.number, slot), record, bytes);
      if (source.epoch() != epoch && !reload()) break;
    } else {
      visit(number, order_.Address(page.number, slot), record, bytes);
    }
  }
}

template <typename Visit>
bool Check::Records(bool report, Visit&& visit, uint64_t from, int64_t number) {
  bool whole_pages = true;
  if (!layout_.is_6x() && order_.WalkDeletedChain() != 0) {
    if (report)
      Found(std::string("! Цепочка удалённых записей повреждена (зациклена или ведёт не к "
                        "записи): записи не сверялись"_cp),
            std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    return false;
  }
  btrfile::PageSource& source = file_.page_source();
  uint64_t candidates = order_.candidate_count();
  // 5.x: every page the header counts after the FCR; pages it counts past the end of the file
  // are one finding, not one each.
  if (!layout_.is_6x() && candidates + 1 > source.page_count()) {
    if (report)
      Found(std::string("! Страниц в заголовке файла "_cp) + Num(layout_.pages_in_use) +
                std::string(", в файле "_cp) + Num(source.page_count()),
            std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    candidates = source.page_count() > 0 ? source.page_count() - 1 : 0;
    whole_pages = false;
  }
  bool whole = whole_pages;
  for (uint64_t index = from; index < candidates; ++index) {
    if (StoppedNow()) return false;
    Advance(1);
    btrfile::DataPage page;
    const int16_t status = order_.LoadCandidate(index, page);
    if (status == btrfile::PhysicalOrder::kNotDataPage) continue;
    if (status != 0) {
      // 6.x: the page accounting names the entry of the table and what is wrong with it.
      whole = false;
      if (report && !layout_.is_6x())
        Found(std::string("! Страница данных "_cp) + Num(index + 1) +
                  std::string(" не читается: записи на ней не сверялись"_cp),
              std::nullopt, index + 1, std::nullopt, std::nullopt);
      continue;
    }
    if (report) SetBit(facts_.data_pages, page.number), ++data_pages_seen_;
    // The visit may have read other pages in the page's place.
    PageRecords(page, number, visit, [&] { return order_.LoadCandidate(index, page) == 0; });
  }
  return whole;
}

void Check::Loaded(uint64_t index, int16_t status, const btrfile::DataPage& page) {
  // Pages come in the order of the other reader's pass; only the next one in physical order
  // is taken, and a page whose load failed is left to the check's own read, which names it.
  if (index != handed_pages_) return;
  if (!layout_.is_6x() && handed_chain_ == 1) handed_chain_ = order_.WalkDeletedChain();
  if (!layout_.is_6x() && handed_chain_ != 0) return;  // Records says so and gathers nothing
  if (status == btrfile::PhysicalOrder::kNotDataPage) {
    ++handed_pages_;
    return;
  }
  if (status != 0) return;
  SetBit(facts_.data_pages, page.number);
  ++handed_data_pages_;
  btrfile::DataPage copy = page;
  PageRecords(
      copy, handed_records_,
      [&](int64_t, uint64_t address, std::span<const uint8_t> record,
          std::span<const uint8_t> slot) { Gather(address, record, slot); },
      NoReload{});
  ++handed_pages_;
}

Check::ChainEnd Check::WalkChain(btrfile::VariablePointer pointer, uint64_t limit, uint64_t lo,
                                 uint64_t hi, RangeBits& held, Beyond& beyond,
                                 std::vector<uint8_t>& scratch) {
  // Brent's cycle finding ends a loop that lies outside [lo, hi): the walk compares each
  // fragment with one it keeps, renewed after 1, 2, 4, ... steps. A loop is named by the
  // range that holds the fragment where it closes, whose bit the second visit finds set.
  btrfile::VariablePointer kept = pointer;
  uint64_t power = 1, since = 0;
  for (uint32_t step = 0; !pointer.none() && pointer.fragment <= 254; ++step) {
    if (pointer.page >= limit) return {ChainEnd::kOutside, step, pointer.page};
    const uint64_t bit = uint64_t{pointer.page} * kFragmentsPerPage + pointer.fragment;
    if (bit >= lo && bit < hi) {
      if (held.TestAndSet(bit - lo)) return {ChainEnd::kHeld, step, pointer.page};
    } else if (bit >= hi) {
      beyond.first = std::min(beyond.first, bit);
      beyond.last = std::max(beyond.last, bit);
    }
    if (step > 0 && pointer.page == kept.page && pointer.fragment == kept.fragment) break;
    if (++since == power) kept = pointer, power <<= 1, since = 0;
    uint64_t physical = pointer.page;
    if (layout_.is_6x() &&
        order_.MapLogical(pointer.page, btrfile::kPageTypeVariable, physical) != 0)
      return {ChainEnd::kNotVariable, step, pointer.page};
    SetBit(facts_.variable, physical);
    bool chained = false;
    btrfile::VariablePointer next;
    scratch.clear();
    if (order_.Fragment(pointer, scratch, chained, next) != 0)
      return {ChainEnd::kUnreadable, step, pointer.page};
    if (!chained) break;
    pointer = next;
  }
  return {};
}

void Check::Fragments() {
  const uint64_t pages = file_.page_source().page_count();
  // The pages a variable pointer may name: 6.x logical pages up to the header's count, 5.x the
  // pages of the file; at most 24 bits.
  const uint64_t limit = layout_.is_6x() ? uint64_t{layout_.pages_in_use} + 1 : pages;
  const uint64_t space = std::min<uint64_t>(limit, 0xFFFFFF) * kFragmentsPerPage;
  // A bit per fragment. Where they pass the budget, the records' chains are followed once per
  // range of pages, each pass marking only the fragments in its range; a fragment's holders
  // are the same records whatever the range, so every pass finds the same sharing there. The
  // walks of every pass meet the same fragments (those after a walk's stop at a held one are
  // the earlier holder's, whose walk goes on to them), so each pass tells where the next range
  // with fragments begins, and stretches of pages without any (a header's page count or a
  // sparse file's length far past the pages in use) cost no pass.
  //
  // A 6.x engine holds its page table meanwhile (four bytes a logical page), so past two
  // million pages the budget gives way to it, down to 4 MiB, to keep the whole run within its
  // 64 MiB; more passes, the same findings. The rest of the run takes about 25 MiB at most (the
  // caches of two readers of the file, the bit maps of pages, the program): measured with
  // bench/deep_memory_bench, a file of 7.6 million pages ran at 76 MiB with 52 here.
  uint64_t budget = hooks_->fragment_bytes;
  if (layout_.is_6x()) {
    const uint64_t table = uint64_t{4} * layout_.pages_in_use;
    const uint64_t room = uint64_t{36} << 20;
    budget = std::min(budget, std::max(uint64_t{4} << 20, room > table ? room - table : 0));
  }
  const uint64_t range = std::max<uint64_t>(kFragmentsPerPage, budget * 8);
  // A record's first problem may lie in a range after the one where a later step's lies:
  // records with a fragment held by an earlier record are kept from pass to pass with the
  // first such step, up to this many; past them the rest of the records wait for another
  // round of passes.
  const std::size_t most_kept = static_cast<std::size_t>(std::max<uint64_t>(2, budget / 1024));
  facts_.variable.Reset(pages);
  std::vector<uint8_t> scratch;
  std::map<int64_t, ChainEnd> kept;  // by record number
  RangeBits held(std::min(space, range));
  const btrfile::PageSource::RandomReads random(file_.page_source());
  bool whole = true;
  for (int64_t from = 1, to = INT64_MAX;; from = to, to = INT64_MAX) {
    kept.clear();
    // Only the pass that knows it is the last names the records: one range over the whole
    // file, or one that reaches past the last fragment the first pass met (a pass of no range
    // when the one before it held them all).
    bool last = space <= range;
    uint64_t most = 0;  // the last fragment the first pass met
    for (uint64_t lo = 0, pass = 0;; ++pass) {
      const uint64_t hi = std::min(space, lo + range);
      held.Clear();
      Beyond beyond;
      // Each pass meets the same unreadable data pages.
      whole = Records(false, [&](int64_t number, uint64_t address, std::span<const uint8_t>,
                                 std::span<const uint8_t> slot) {
        // Records from `to` on hold fragments only for one another.
        if (number >= to) return;
        btrfile::VariablePointer pointer;
        if (!btrfile::ByteReader(slot).VarPointer(layout_.variable_pointer_offset, pointer)) return;
        ChainEnd met = WalkChain(pointer, limit, lo, hi, held, beyond, scratch);
        if (number < from) return;  // named in an earlier round
        const auto it = kept.find(number);
        if (!last) {
          if (met.what != ChainEnd::kHeld) return;
          if (it != kept.end()) {
            if (met.step < it->second.step) it->second = met;
            return;
          }
          if (kept.size() == most_kept) {
            // The round ends before the last record kept, or before this one.
            const auto latest = std::prev(kept.end());
            if (latest->first < number) {
              to = number;
              return;
            }
            to = latest->first;
            kept.erase(latest);
          }
          kept.emplace(number, met);
          return;
        }
        // At one step a fragment held before is named before one that cannot be read.
        if (it != kept.end() && (met.what == ChainEnd::kEnd || it->second.step <= met.step))
          met = it->second;
        if (met.what == ChainEnd::kEnd) return;
        const std::string_view what =
            met.what == ChainEnd::kOutside ? "цепочка фрагментов ведёт за пределы файла"_cp
            : met.what == ChainEnd::kHeld
                ? "фрагмент переменной части принадлежит и другой записи или цепочка зациклена"_cp
            : met.what == ChainEnd::kNotVariable
                ? "цепочка фрагментов ведёт не к странице переменных частей"_cp
                : "фрагмент переменной части не читается"_cp;
        Found(std::string("! Запись #"_cp) + Num(static_cast<uint64_t>(number)) +
                  std::string(" (адрес "_cp) + Num(address) + "): " + std::string(what) +
                  std::string(" (страница "_cp) + Num(met.page) + ")",
              std::nullopt, met.page, number, address);
      });
      if (stopped_ || last) break;
      if (pass == 0) {
        most = beyond.last;
        // The estimate: at most a pass for each range up to the last fragment met.
        total_ += (beyond.first == UINT64_MAX ? 1 : (most - beyond.first) / range + 1) *
                  order_.candidate_count();
      }
      lo = beyond.first == UINT64_MAX ? space : beyond.first;
      last = lo + range > most || lo == space;
    }
    if (stopped_) return;
    if (to == INT64_MAX) break;
  }
  facts_.variable_known = whole && !stopped_;
}

void Check::Gather(uint64_t address, std::span<const uint8_t> record,
                   std::span<const uint8_t> slot) {
  ++live_;
  const std::size_t b = Bucket(address);
  ++bucket_records_[b];
  for (auto& kp : keys_) {
    KeyState& k = *kp;
    if (!k.usable) continue;
    uint64_t value = 0;
    if (!ValueOf(k, record, value)) continue;
    if (!k.walk.linked()) {
      k.Add(b, Item(kRecord, address, 0, value));
      continue;
    }
    uint32_t previous = kNone, next = kNone;
    Chain(k, slot, previous, next);
    if (previous == kNone) {
      ++k.heads;
      k.Add(b, Item(kHead, address, 0, value));
    } else {
      const std::size_t pb = Bucket(previous);
      k.Take(pb, Item(kLink, previous, address, value));
    }
    if (next == kNone) {
      k.Add(b, Item(kTail, address, 0, value));
    } else {
      k.Add(b, Item(kLink, address, next, value));
    }
  }
}

bool Check::GatherRecords() {
  // The estimate of the pages to read: the candidates not handed over, then (as far as the
  // candidates do not tell the data pages from others) every page that is not a data page, for
  // the walks, and the candidates once more for the fragments of variable-length records.
  const uint64_t candidates = order_.candidate_count();
  const uint64_t pages = file_.page_source().page_count();
  const auto rest = [&](uint64_t data_pages) {
    return std::max<uint64_t>(pages, data_pages) - data_pages + 1 +
           (layout_.is_variable() ? candidates : 0);
  };
  total_ = candidates - std::min(candidates, handed_pages_) +
           rest(layout_.is_6x() ? candidates : handed_data_pages_);
  Tell();
  data_pages_seen_ = handed_data_pages_;
  // From the first page no other reader handed over.
  records_whole_ = Records(
      true,
      [&](int64_t, uint64_t address, std::span<const uint8_t> record,
          std::span<const uint8_t> slot) { Gather(address, record, slot); },
      handed_pages_, handed_records_);
  if (stopped_) return false;
  total_ = done_ + rest(data_pages_seen_);
  Tell();
  if (records_whole_ && live_ != layout_.record_count)
    Found(std::string("! Записей в заголовке файла "_cp) + Num(layout_.record_count) +
              std::string(", найдено "_cp) + Num(live_),
          std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  return true;
}

void Check::WalkIndexes() {
  for (auto& kp : keys_) {
    KeyState& k = *kp;
    const int32_t key = static_cast<int32_t>(k.number);
    std::string fault;
    if (!k.usable) {
      k.walk.DefinitionSound(fault);
      Found(std::string("! Ключ "_cp) + Num(k.number) + ": " + fault, key, std::nullopt,
            std::nullopt, std::nullopt);
      continue;
    }
    uint32_t fault_page = 0;
    const uint64_t before = done_;
    const bool whole = k.walk.Walk(
        [&](std::span<const TreeEntry> entries) {
          for (const TreeEntry& e : entries) {
            const uint64_t value = EntryValue(k, e.key);
            if (!k.walk.linked()) {
              const std::size_t b = Bucket(e.first);
              k.Take(b, Item(kRecord, e.first, 0, value));
              continue;
            }
            std::size_t b = Bucket(e.first);
            k.Take(b, Item(kHead, e.first, 0, value));
            b = Bucket(e.last);
            k.Take(b, Item(kTail, e.last, 0, value));
          }
        },
        [&](std::string_view what, uint32_t page) {
          Found(std::string("! Ключ "_cp) + Num(k.number) + std::string(", страница индекса "_cp) +
                    Num(page) + ": " + std::string(what),
                key, page, std::nullopt, std::nullopt);
        },
        [&] {
          done_ = before + k.walk.pages();
          Tell();
          return StoppedNow();
        },
        reached_, fault, fault_page);
    done_ = before + k.walk.pages();
    if (stopped_) return;
    if (!whole) {
      Found(std::string("! Ключ "_cp) + Num(k.number) + std::string(", страница индекса "_cp) +
                Num(fault_page) + ": " + fault +
                std::string("; записи с этим индексом не сверялись"_cp),
            key, fault_page, std::nullopt, std::nullopt);
      continue;
    }
    k.walked = true;
    k.compare = records_whole_;
    const btrfile::KeySegment& first = layout_.keys[k.number].segments.front();
    // The definition keeps the count in 16 bits: larger counts are not compared.
    if (k.walk.linked() && records_whole_ && k.heads <= 0xFFFF && first.distinct != k.heads)
      Found(std::string("! Ключ "_cp) + Num(k.number) +
                std::string(": различных значений в описании ключа "_cp) + Num(first.distinct) +
                std::string(", цепочек дубликатов найдено "_cp) + Num(k.heads),
            key, std::nullopt, std::nullopt, std::nullopt);
  }
}

void Check::Narrow() {
  // Buckets taken in file order, as many per look as the budget of kept records allows.
  std::vector<bool> differs(buckets_, false);
  bool any = false;
  for (std::size_t b = 0; b < buckets_; ++b)
    for (auto& kp : keys_)
      if (kp->compare && kp->differs(b)) differs[b] = true, any = true;
  if (!any) return;
  // A kept record costs its own fields, one per key and its place in the map; its entries
  // about as much again.
  const uint64_t budget = std::max<uint64_t>(
      64,
      hooks_->narrow_bytes / (64 + 2 * sizeof(KeptKey) * std::max<std::size_t>(keys_.size(), 1)));
  narrow_budget_ = budget;
  std::size_t b = 0;
  while (b < buckets_ && !stopped_) {
    std::vector<bool> selected(buckets_, false);
    uint64_t kept = 0;
    bool some = false;
    for (; b < buckets_; ++b) {
      if (!differs[b]) continue;
      if (some && kept + bucket_records_[b] > budget) break;
      selected[b] = true, some = true;
      kept += bucket_records_[b];
    }
    if (!some) break;
    NarrowRound(selected);
  }
}

void Check::NarrowRound(const std::vector<bool>& selected) {
  const std::size_t n = keys_.size();
  std::vector<KeptRecord> records;
  std::vector<KeptKey> keys;
  std::unordered_map<uint32_t, std::size_t> at;
  Records(false, [&](int64_t number, uint64_t address, std::span<const uint8_t> record,
                     std::span<const uint8_t> slot) {
    // A record of a selected bucket, or one whose chain links lead into one.
    bool keep = selected[Bucket(address)];
    std::vector<KeptKey> mine(n);
    for (std::size_t i = 0; i < n; ++i) {
      KeyState& k = *keys_[i];
      if (!k.compare) continue;
      mine[i].included = ValueOf(k, record, mine[i].value);
      if (k.walk.linked() && mine[i].included) {
        Chain(k, slot, mine[i].previous, mine[i].next);
        keep = keep || (mine[i].previous != kNone && selected[Bucket(mine[i].previous)]) ||
               (mine[i].next != kNone && selected[Bucket(mine[i].next)]);
      }
    }
    if (!keep) return;
    at.emplace(static_cast<uint32_t>(address), records.size());
    records.push_back({static_cast<uint32_t>(address), number, keys.size()});
    keys.insert(keys.end(), mine.begin(), mine.end());
  });
  if (stopped_) return;
  for (auto& kp : keys_) {
    if (stopped_) return;
    KeyState& k = *kp;
    if (!k.compare) continue;
    bool any = false;
    for (std::size_t b = 0; b < buckets_ && !any; ++b) any = selected[b] && k.differs(b);
    if (any) Compare(k, selected, records, keys, at);
  }
}

void Check::Compare(KeyState& k, const std::vector<bool>& selected,
                    const std::vector<KeptRecord>& records, const std::vector<KeptKey>& keys,
                    const std::unordered_map<uint32_t, std::size_t>& at) {
  const std::size_t ki = k.number;
  const std::size_t n = keys_.size();
  const int32_t key = static_cast<int32_t>(ki);
  const auto in = [&](uint64_t address) {
    const std::size_t b = Bucket(address);
    return selected[b] && k.differs(b);
  };
  std::vector<KeptEntry> entries;
  std::string fault;
  uint32_t fault_page = 0;
  PageBits reached(reached_.Room() - 1);
  // A damaged index may lead far more entries into these pages than they hold records.
  const uint64_t most = 2 * narrow_budget_ + 64;
  bool too_many = false;
  k.walk.Walk(
      [&](std::span<const TreeEntry> handed) {
        for (const TreeEntry& e : handed) {
          if (!(in(e.first) || (k.walk.linked() && in(e.last)))) continue;
          if (entries.size() == most) {
            too_many = true;
            return;
          }
          entries.push_back({EntryValue(k, e.key), e.first, e.last, e.page});
        }
      },
      [](std::string_view, uint32_t) {}, [&] { return StoppedNow(); }, reached, fault, fault_page);
  if (stopped_) return;
  const std::string head = std::string("! Ключ "_cp) + Num(ki) + ": ";
  if (too_many) {
    Found(head + std::string("элементов индекса, ведущих к одним страницам, больше "_cp) +
              Num(most) + std::string(": расхождения там не названы"_cp),
          key, std::nullopt, std::nullopt, std::nullopt);
    return;
  }
  const auto kept = [&](uint32_t address) -> const KeptRecord* {
    const auto it = at.find(address);
    return it == at.end() ? nullptr : &records[it->second];
  };
  const auto key_of = [&](const KeptRecord& r) -> const KeptKey& { return keys[r.first_key + ki]; };
  const auto where = [&](const KeptRecord& r) {
    return std::string("запись #"_cp) + Num(static_cast<uint64_t>(r.number)) +
           std::string(" (адрес "_cp) + Num(r.address) + ")";
  };
  const auto record_found = [&](const KeptRecord& r, const std::string& text,
                                std::optional<uint64_t> page) {
    Found(head + text, key, page, r.number, r.address);
  };
  // Entries by the record they lead to.
  std::unordered_multimap<uint32_t, std::size_t> led;
  for (std::size_t i = 0; i < entries.size(); ++i) led.emplace(entries[i].first, i);

  if (!k.walk.linked()) {
    for (const KeptEntry& e : entries) {
      const KeptRecord* r = kept(e.first);
      const std::string page = std::string("элемент индекса на странице "_cp) + Num(e.page);
      if (r == nullptr) {
        Found(head + page + std::string(" ведёт к адресу "_cp) + Num(e.first) +
                  std::string(", где нет записи"_cp),
              key, e.page, std::nullopt, e.first);
      } else if (!key_of(*r).included || key_of(*r).value != e.value) {
        record_found(*r,
                     page + std::string(" ведёт к "_cp) +
                         (std::string("записи #"_cp) + Num(static_cast<uint64_t>(r->number)) +
                          std::string(" (адрес "_cp) + Num(r->address) + ")") +
                         std::string(", в которой другое значение ключа"_cp),
                     e.page);
      }
    }
    for (const KeptRecord& r : records) {
      const KeptKey& rk = key_of(r);
      if (!in(r.address) || !rk.included) continue;
      std::size_t same = 0, other = 0;
      uint32_t page = 0;
      const auto [from, to] = led.equal_range(r.address);
      for (auto it = from; it != to; ++it) {
        if (entries[it->second].value == rk.value) {
          if (same++ == 0) page = entries[it->second].page;
        } else {
          ++other;
        }
      }
      if (same == 0 && other == 0)
        record_found(r, where(r) + std::string(" отсутствует в индексе"_cp), std::nullopt);
      else if (same > 1)
        record_found(r, where(r) + std::string(" в индексе дважды (страница "_cp) + Num(page) + ")",
                     page);
    }
    return;
  }

  // Linked duplicates: each entry names its chain's first and last record, and the records
  // link to one another through their chain bytes.
  std::unordered_map<uint32_t, std::size_t> last_of;
  for (std::size_t i = 0; i < entries.size(); ++i) last_of.emplace(entries[i].last, i);
  for (const KeptEntry& e : entries) {
    const std::string page = std::string("элемент индекса на странице "_cp) + Num(e.page);
    for (const bool first : {true, false}) {
      const uint32_t address = first ? e.first : e.last;
      if (!in(address)) continue;
      const KeptRecord* r = kept(address);
      const std::string end =
          first ? std::string(" начало цепочки"_cp) : std::string(" конец цепочки"_cp);
      if (r == nullptr) {
        Found(head + page + ":" + end + std::string(" ведёт к адресу "_cp) + Num(address) +
                  std::string(", где нет записи"_cp),
              key, e.page, std::nullopt, address);
      } else if (!key_of(*r).included || key_of(*r).value != e.value) {
        record_found(*r,
                     page + ":" + end + std::string(" ведёт к записи #"_cp) +
                         Num(static_cast<uint64_t>(r->number)) + std::string(" (адрес "_cp) +
                         Num(r->address) + std::string("), в которой другое значение ключа"_cp),
                     e.page);
      } else if ((first ? key_of(*r).previous : key_of(*r).next) != kNone) {
        record_found(*r,
                     page + ":" + end + std::string(" ведёт к записи #"_cp) +
                         Num(static_cast<uint64_t>(r->number)) + std::string(" (адрес "_cp) +
                         Num(r->address) + std::string("), у которой цепочка продолжается"_cp),
                     e.page);
      }
    }
  }
  // Links: a record whose link does not come back is named once, at the record before the break.
  std::vector<bool> named(records.size(), false);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const KeptRecord& r = records[i];
    const KeptKey& rk = key_of(r);
    if (!rk.included || !in(r.address)) continue;
    const auto sound_link = [&](uint32_t to, bool forwards) {
      const KeptRecord* o = kept(to);
      if (o == nullptr) return false;
      const KeptKey& ok = key_of(*o);
      return ok.included && ok.value == rk.value && (forwards ? ok.previous : ok.next) == r.address;
    };
    if (rk.next != kNone) {
      if (!sound_link(rk.next, true)) {
        record_found(r,
                     std::string("цепочка дубликатов разорвана после записи #"_cp) +
                         Num(static_cast<uint64_t>(r.number)) + std::string(" (адрес "_cp) +
                         Num(r.address) + ")",
                     std::nullopt);
        named[i] = true;
      }
    } else if (!last_of.contains(r.address)) {
      record_found(r,
                   std::string("цепочка дубликатов разорвана после записи #"_cp) +
                       Num(static_cast<uint64_t>(r.number)) + std::string(" (адрес "_cp) +
                       Num(r.address) + std::string("): цепочка кончается раньше"_cp),
                   std::nullopt);
      named[i] = true;
    }
    if (rk.previous == kNone && !led.contains(r.address))
      record_found(r, where(r) + std::string(" отсутствует в индексе"_cp), std::nullopt);
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    const KeptRecord& r = records[i];
    const KeptKey& rk = key_of(r);
    if (!rk.included || !in(r.address) || rk.previous == kNone) continue;
    const KeptRecord* p = kept(rk.previous);
    if (p != nullptr) {
      const KeptKey& pk = key_of(*p);
      if (pk.included && pk.value == rk.value && pk.next == r.address) continue;
      // The break was named at the record before it.
      if (named[static_cast<std::size_t>(p - records.data())]) continue;
    }
    record_found(r,
                 std::string("цепочка дубликатов разорвана перед записью #"_cp) +
                     Num(static_cast<uint64_t>(r.number)) + std::string(" (адрес "_cp) +
                     Num(r.address) + ")",
                 std::nullopt);
  }
  static_cast<void>(n);
}

Check::Check(btrfile::OpenFile& file)
    : file_(file), layout_(file.layout()), order_(file.physical_order()), folded_(1) {
  const uint64_t pages = file_.page_source().page_count();
  const uint64_t span =
      std::max<uint64_t>({pages, uint64_t{layout_.pages_in_use} + 1, 1}) * layout_.page_size;
  while (span_bytes_ < span) span_bytes_ <<= 1;
  buckets_ = static_cast<std::size_t>(std::min<uint64_t>(kMaxBuckets, span_bytes_));
  while ((uint64_t{buckets_} << bucket_shift_) < span_bytes_) ++bucket_shift_;
  bucket_records_.assign(buckets_, 0);
  reached_.Reset(pages);
  facts_.data_pages.Reset(std::max<uint64_t>(pages, uint64_t{layout_.pages_in_use} + 1));
  std::size_t key_length = 1, folded = 1;
  for (std::size_t k = 0; k < layout_.keys.size(); ++k) {
    auto state = std::make_unique<KeyState>(file_, k);
    std::string fault;
    state->usable = state->walk.DefinitionSound(fault);
    state->chain_at = layout_.keys[k].duplicate_pointer_offset;
    const btrfile::KeyComparator& cmp = state->walk.comparator();
    state->bytewise = cmp.bytewise_equal();
    state->length = cmp.key_length();
    state->one_segment = layout_.keys[k].segments.size() == 1;
    if (state->one_segment) state->offset = layout_.keys[k].segments.front().offset;
    state->tally.assign(buckets_, {});
    key_length = std::max(key_length, state->walk.comparator().key_length());
    folded = std::max(folded, state->walk.comparator().folded_capacity());
    keys_.push_back(std::move(state));
  }
  key_.assign(key_length, 0);
  folded_.assign(folded, 0);
}

bool Check::Run(const Hooks& hooks) {
  hooks_ = &hooks;
  // Pages read at random (fragment chains, page headers) with pread: out of the mapping they
  // would stay resident, the whole file for a large variable-length one.
  const btrfile::PageSource::UnmappedReads unmapped(file_.page_source());
  if (!GatherRecords()) return false;
  WalkIndexes();
  if (stopped_) return false;
  Narrow();
  if (stopped_) return false;
  if (layout_.is_variable()) Fragments();
  if (stopped_) return false;
  facts_.records_whole = records_whole_;
  for (const auto& k : keys_) facts_.walk_whole.push_back(k->usable && k->walked);
  CheckPages(file_, facts_, hooks_->found, [&] { return StoppedNow(); });
  done_ = std::max(done_, total_);
  Tell();
  return !StoppedNow();
}

}  // namespace

struct FileCheck::Impl {
  explicit Impl(btrfile::OpenFile& file) : check(file) {}
  Check check;
};

FileCheck::FileCheck(btrfile::OpenFile& file) : impl_(std::make_unique<Impl>(file)) {}
FileCheck::~FileCheck() = default;

void FileCheck::Loaded(uint64_t index, int16_t status, const btrfile::DataPage& page) {
  impl_->check.Loaded(index, status, page);
}

bool FileCheck::Run(const Hooks& hooks) {
  return impl_->check.Run(hooks);
}

bool CheckFile(btrfile::OpenFile& file, const Hooks& hooks) {
  return FileCheck(file).Run(hooks);
}

}  // namespace deepcheck
