// The engine against files from the test writer: exact round trips in every family, page size
// and record shape; damage found at the record that needs it and not before; refusals at open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "btrfile/file_engine.h"
#include "btrfile/open_file.h"
#include "tests/btrfile/engine_client.h"
#include "tests/support/btr_writer.h"
#include "tests/support/damage.h"
#include "tests/support/test_directory.h"
#include "tests/support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using btrtest::EngineClient;
using btrtest::FileSpec;
using btrtest::Format;

constexpr int16_t kDamaged = btr::kStatusIoError;
constexpr int16_t kEnd = btr::kStatusEndOfFile;

// Record `i`: a fixed part no byte of which repeats the next record's, then `i * 37 % max_var`
// variable bytes.
std::vector<uint8_t> MakeRecord(uint64_t i, uint16_t fixed, bool variable, std::size_t max_var) {
  std::vector<uint8_t> r(fixed);
  for (std::size_t j = 0; j < fixed; ++j) r[j] = static_cast<uint8_t>(i * 7 + j * 3 + 1);
  if (fixed > 4) r[4] = 0x5A;  // never all zero after the first four bytes
  if (variable && max_var > 0) {
    const std::size_t extra = i * 37 % max_var;
    for (std::size_t j = 0; j < extra; ++j) r.push_back(static_cast<uint8_t>(i + j));
  }
  return r;
}

FileSpec Spec(Format format, uint16_t page_size, uint16_t record_length, bool variable) {
  FileSpec spec;
  spec.format = format;
  spec.page_size = page_size;
  spec.record_length = record_length;
  spec.variable = variable;
  spec.keys = {{{{0, 4, 0x0101, 1}}}, {{{4, 8, 0x0110, 11}, {12, 2, 0x0100, 1}}}};
  return spec;
}

class WrittenFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = btrtest::FreshTestDirectory("btrfile-test"); }
  // The directory goes once engine_ has closed what a case left open (members go in reverse
  // order): Windows removes no directory that holds an open file.
  ~WrittenFiles() override {
    engine_holder_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    EXPECT_FALSE(ec) << dir_ << ": " << ec.message();
  }

  std::string Write(const FileSpec& spec, const std::vector<std::vector<uint8_t>>& records,
                    btrtest::WriteReport* report = nullptr, const std::string& name = "f.dat") {
    const std::string path = (dir_ / name).string();
    std::string error;
    EXPECT_TRUE(btrtest::WriteBtrieveFile(path, spec, records, report, &error)) << error;
    return path;
  }
  static std::vector<std::vector<uint8_t>> Records(std::size_t n, uint16_t fixed, bool variable,
                                                   std::size_t max_var = 0) {
    std::vector<std::vector<uint8_t>> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(MakeRecord(i, fixed, variable, max_var));
    return out;
  }
  // Reads forwards (or backwards) until a non-zero status, which it returns.
  static int16_t Pass(EngineClient& client, bool forwards, std::vector<std::vector<uint8_t>>& out) {
    out.clear();
    std::vector<uint8_t> record;
    int16_t status = client.Read(forwards ? btr::kOpStepFirst : btr::kOpStepLast, record);
    while (status == 0) {
      out.push_back(record);
      status = client.Read(forwards ? btr::kOpStepNext : btr::kOpStepPrevious, record);
    }
    return status;
  }
  static void Patch(const std::string& path, uint64_t offset, std::vector<uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }

  fs::path dir_;
  std::optional<btrfile::FileEngine> engine_holder_{std::in_place};
  btrfile::FileEngine& engine_ = *engine_holder_;
};

struct RoundTrip {
  Format format;
  uint16_t page_size;
  uint16_t record_length;
  bool variable;
  std::size_t records;
  std::size_t max_var;  // longest variable part + 1; beyond a page gives chained fragments
};

TEST_F(WrittenFiles, EveryFamilyReadsBackExactlyWhatWasWritten) {
  const RoundTrip cases[] = {
      {Format::k5x, 512, 20, false, 300, 0},
      {Format::k5x, 1024, 100, false, 50, 0},
      {Format::k5x, 512, 16, true, 200, 1500},
      {Format::k5x, 4096, 40, true, 100, 9000},
      {Format::k60, 4096, 400, false, 500, 0},
      {Format::k60, 512, 30, false, 400, 0},
      {Format::k60, 1536, 64, true, 150, 4000},
      {Format::k61, 4096, 128, true, 120, 12000},
      {Format::k61, 2048, 16, false, 2000, 0},
      {Format::k60, 512, 20, true, 300, 700},
      // The variable parts of one data page's records span several chunks of a pass: reading
      // them lets go of the chunk that holds the data page.
      {Format::k5x, 4096, 16, true, 700, 3000},
      {Format::k60, 4096, 16, true, 700, 3000},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(::testing::Message() << "format " << static_cast<int>(c.format) << " page "
                                      << c.page_size << " variable " << c.variable);
    const auto records = Records(c.records, c.record_length, c.variable, c.max_var);
    const std::string path =
        Write(Spec(c.format, c.page_size, c.record_length, c.variable), records);
    EngineClient client(engine_);
    ASSERT_EQ(client.Open(path), 0);
    btrtest::StatResult stat;
    ASSERT_EQ(client.Stat(stat), 0);
    EXPECT_EQ(stat.records, c.records);
    EXPECT_EQ(stat.record_length, c.record_length);
    EXPECT_EQ(stat.page_size, c.page_size);
    EXPECT_EQ(stat.indexes, 2);
    EXPECT_EQ(stat.file_flags & 1, c.variable ? 1 : 0);
    ASSERT_EQ(stat.segments.size(), 3u);
    EXPECT_EQ(stat.segments[1].position, 5);
    EXPECT_EQ(stat.segments[1].flags, 0x0110);
    EXPECT_EQ(stat.segments[2].flags, 0x0100);
    std::vector<std::vector<uint8_t>> got;
    EXPECT_EQ(Pass(client, true, got), kEnd);
    EXPECT_EQ(got, records);
    EXPECT_EQ(Pass(client, false, got), kEnd);
    std::reverse(got.begin(), got.end());
    EXPECT_EQ(got, records);
    EXPECT_EQ(client.Close(), 0);
  }
  EXPECT_EQ(engine_.open_count(), 0u);
}

TEST_F(WrittenFiles, ScanAndReadByAddressAgreeWithTheSteps) {
  for (Format format : {Format::k5x, Format::k60}) {
    const auto records = Records(120, 24, true, 3000);
    const std::string path = Write(Spec(format, 1024, 24, true), records);
    std::unique_ptr<btrfile::OpenFile> file;
    ASSERT_EQ(btrfile::OpenFile::Open(path, file), 0);
    std::vector<btrfile::RecordAddress> addresses;
    std::vector<std::vector<uint8_t>> scanned;
    EXPECT_EQ(file->ForEachRecord([&](btrfile::RecordAddress a, std::span<const uint8_t> r) {
      addresses.push_back(a);
      scanned.emplace_back(r.begin(), r.end());
      return true;
    }),
              0);
    EXPECT_EQ(scanned, records);
    std::vector<uint8_t> record;
    for (std::size_t i = addresses.size(); i-- > 0;) {
      ASSERT_EQ(file->ReadRecordAt(addresses[i], record), 0);
      EXPECT_EQ(record, records[i]);
    }
    EXPECT_EQ(file->ReadRecordAt(addresses[0] + 1, record), kDamaged);
    EXPECT_EQ(file->ReadRecordAt(uint64_t{1} << 40, record), kDamaged);
    // Page 0, and the first page that holds none of the records: no slot there is a record.
    std::set<uint64_t> data_pages;
    for (const btrfile::RecordAddress a : addresses) data_pages.insert(a / 1024);
    uint64_t other = 1;
    while (data_pages.count(other)) ++other;
    EXPECT_EQ(file->ReadRecordAt(6, record), kDamaged);
    EXPECT_EQ(file->ReadRecordAt(other * 1024 + 6, record), kDamaged) << other;
    int visited = 0;
    EXPECT_EQ(file->ForEachRecord(
                  [&](btrfile::RecordAddress, std::span<const uint8_t>) { return ++visited < 3; }),
              0);
    EXPECT_EQ(visited, 3);
  }
  // Reads by address during a pass over fixed-length records of many chunks: record 1000 is
  // read from the chunk the pass holds, and read again once the pass has let go of that chunk.
  for (Format format : {Format::k5x, Format::k60}) {
    SCOPED_TRACE(static_cast<int>(format));
    const auto records = Records(6000, 200, false);
    const std::string path = Write(Spec(format, 4096, 200, false), records);
    std::unique_ptr<btrfile::OpenFile> file;
    ASSERT_EQ(btrfile::OpenFile::Open(path, file), 0);
    constexpr std::size_t kAgain = 1000;
    btrfile::RecordAddress again = 0;
    std::size_t i = 0;
    std::vector<uint8_t> record;
    EXPECT_EQ(file->ForEachRecord([&](btrfile::RecordAddress a, std::span<const uint8_t> r) {
      EXPECT_TRUE(std::equal(r.begin(), r.end(), records[i].begin(), records[i].end())) << i;
      if (i == kAgain) again = a;
      if (i >= kAgain && i % 1000 == 0) {
        EXPECT_EQ(file->ReadRecordAt(again, record), 0);
        EXPECT_EQ(record, records[kAgain]) << "at record " << i;
      }
      ++i;
      return true;
    }),
              0);
    EXPECT_EQ(i, records.size());
  }
}

struct DamageCase {
  const char* name;
  Format format;
  bool variable;
  btrtest::Damage damage;
  // Index of the first record that cannot be read, forwards; or -1 when only the end fails.
  int64_t first_bad;
};

TEST_F(WrittenFiles, DamageStopsAPassAtTheRecordThatNeedsItAndANewPassStartsAgain) {
  constexpr std::size_t kRecords = 200;
  const auto with = [](auto set) {
    btrtest::Damage d;
    set(d);
    return d;
  };
  const DamageCase cases[] = {
      {"broken data page 6.x", Format::k60, false, with([](auto& d) { d.break_data_page = 3; }), 0},
      {"broken data page 5.x", Format::k5x, true, with([](auto& d) { d.break_data_page = 2; }), 0},
      {"PAT entry outside", Format::k61, false, with([](auto& d) { d.pat_entry_outside = 4; }), 0},
      {"variable pointer outside 6.x", Format::k60, true,
       with([](auto& d) { d.variable_pointer_outside = 77; }), 77},
      {"variable pointer outside 5.x", Format::k5x, true,
       with([](auto& d) { d.variable_pointer_outside = 91; }), 91},
      {"fragment outside 6.x", Format::k60, true, with([](auto& d) { d.fragment_outside = 150; }),
       150},
      {"fragment outside 5.x", Format::k5x, true, with([](auto& d) { d.fragment_outside = 33; }),
       33},
      {"count too small", Format::k60, false, with([](auto& d) { d.record_count_delta = -1; }),
       kRecords - 1},
      {"count too large", Format::k5x, false, with([](auto& d) { d.record_count_delta = 5; }), -1},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    FileSpec spec = Spec(c.format, 1024, 40, c.variable);
    spec.damage = c.damage;
    btrtest::WriteReport report;
    const auto records = Records(kRecords, 40, c.variable, 2500);
    const std::string path = Write(spec, records, &report);
    int64_t first_bad = c.first_bad;
    if (c.damage.break_data_page)
      first_bad = report.first_record_of_data_page[*c.damage.break_data_page];
    if (c.damage.pat_entry_outside)
      first_bad = report.first_record_of_data_page[*c.damage.pat_entry_outside];
    const std::size_t good = first_bad < 0 ? kRecords : static_cast<std::size_t>(first_bad);

    EngineClient client(engine_);
    ASSERT_EQ(client.Open(path), 0);
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<std::vector<uint8_t>> got;
      EXPECT_EQ(Pass(client, true, got), kDamaged) << "pass " << pass;
      ASSERT_EQ(got.size(), good) << "pass " << pass;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), records.begin()));
    }
    std::unique_ptr<btrfile::OpenFile> file;
    ASSERT_EQ(btrfile::OpenFile::Open(path, file), 0);
    std::size_t scanned = 0;
    EXPECT_EQ(file->ForEachRecord([&](btrfile::RecordAddress, std::span<const uint8_t>) {
      ++scanned;
      return true;
    }),
              kDamaged);
    EXPECT_EQ(scanned, good);
  }
}

// A written file as bytes, with where its parts lie, for damage the writer has no knob for.
struct WrittenImage {
  std::vector<uint8_t> bytes;
  btrdamage::FileMap map;
  btrtest::WriteReport report;
  uint16_t prefix = 0;  // 6.x usage count in front of the fixed part
  uint16_t record_length = 0;

  uint64_t DataPage(uint64_t r) const {  // index of the data page that holds record r
    const auto& firsts = report.first_record_of_data_page;
    return static_cast<uint64_t>(std::upper_bound(firsts.begin(), firsts.end(), r) -
                                 firsts.begin() - 1);
  }
  uint64_t Slot(uint64_t r) const {
    const uint64_t page = DataPage(r);
    return map.data_pages.at(page) * map.page_size + 6 +
           (r - report.first_record_of_data_page[page]) * map.slot_length;
  }
  uint64_t VariablePointer(uint64_t r) const { return Slot(r) + prefix + record_length; }
  // The page number a page's own header names (5.x physical, 6.x logical).
  uint32_t NumberOf(uint64_t physical) const {
    const uint8_t* h = bytes.data() + physical * map.page_size;
    return map.six ? uint32_t{h[0]} << 16 | uint32_t{h[3]} << 8 | h[2]
                   : (uint32_t{h[0]} | uint32_t{h[1]} << 8) << 16 | (h[2] | h[3] << 8);
  }
  void Put(uint64_t at, const std::vector<uint8_t>& b) {
    std::copy(b.begin(), b.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // The FCR record count (both FCRs of a 6.x file).
  void SetRecordCount(uint32_t count) {
    for (uint64_t fcr : map.fcr_pages)
      Put(fcr * map.page_size + 0x1A,
          {static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24),
           static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)});
  }
};

// What reading a patched file must give: the records read forwards and backwards before the
// pass ends, and whether it ends with status 2 (else 9). A scan reads as far as forwards.
struct Outcome {
  std::size_t forwards, backwards;
  bool damaged;
};

struct PatchCase {
  const char* name;
  Format format;
  bool variable;
  // Patches the image; may change the records a sound read gives.
  std::function<Outcome(WrittenImage&, std::vector<std::vector<uint8_t>>&)> patch;
};

// Damage in page headers, variable pointers, fragment directories and the record count, and
// the pointer values that end a chain, each at one record or page of an otherwise sound file.
TEST_F(WrittenFiles, PatchedFilesFailExactlyWhereThePatchIs) {
  constexpr std::size_t kRecords = 120;
  using RecordList = std::vector<std::vector<uint8_t>>;
  // Data page 2 made to name the page after it; its type or data mark stays.
  const auto renumber_data_page = [](WrittenImage& w, RecordList&) {
    const uint64_t physical = w.map.data_pages.at(2);
    const uint64_t at = physical * w.map.page_size;
    if (w.map.six)
      w.bytes[at + 2] = static_cast<uint8_t>(w.bytes[at + 2] + 1);
    else
      w.Put(at + 2, btrdamage::Le16(w.NumberOf(physical) + 1));
    const auto& firsts = w.report.first_record_of_data_page;
    return Outcome{static_cast<std::size_t>(firsts.at(2)),
                   static_cast<std::size_t>(kRecords - firsts.at(3)), true};
  };
  // Record 50's variable pointer made to name a page that holds no fragments: a data page, or
  // page 0 (the FCR). The page's unused tail is made to look like a fragment directory, so
  // that only knowing the page for what it is refuses it.
  const auto plant_directory = [](WrittenImage& w, uint64_t physical) {
    const uint64_t end = (physical + 1) * w.map.page_size;
    const auto tail = w.bytes.begin() + static_cast<std::ptrdiff_t>(end - 30);
    EXPECT_TRUE(std::all_of(tail, tail + 30, [](uint8_t b) { return b == 0; })) << "in use";
    w.Put(end - 2, btrdamage::Le16(w.map.page_size - 30));  // fragment 0 starts here
    w.Put(end - 4, btrdamage::Le16(w.map.page_size - 14));  // and ends here
  };
  const auto pointer_to_data_page = [&](WrittenImage& w, RecordList&) {
    const uint64_t physical = w.map.data_pages.at(0);
    plant_directory(w, physical);
    w.Put(w.VariablePointer(50), btrdamage::VarPointerBytes(w.NumberOf(physical), 0));
    return Outcome{50, kRecords - 51, true};
  };
  const auto pointer_to_page_zero = [&](WrittenImage& w, RecordList&) {
    plant_directory(w, 0);
    w.Put(w.VariablePointer(50), btrdamage::VarPointerBytes(0, 0));
    return Outcome{50, kRecords - 51, true};
  };
  // Fragment numbers above 254 end a chain, whatever page the pointer names: record 50's
  // variable part is gone, the last fragment of some chain stays the last.
  const auto slot_pointer_255 = [](WrittenImage& w, RecordList& records) {
    w.Put(w.VariablePointer(50),
          btrdamage::VarPointerBytes(w.NumberOf(w.map.variable_pages.at(0)), 255));
    records[50].resize(w.record_length);
    return Outcome{kRecords, kRecords, false};
  };
  const auto chain_end_255 = [](WrittenImage& w, RecordList&) {
    const std::vector<uint8_t> none = {0xFF, 0xFF, 0xFF, 0xFF};
    std::size_t patched = 0;
    for (const auto& f : w.map.fragments) {
      if (!std::equal(none.begin(), none.end(),
                      w.bytes.begin() + static_cast<std::ptrdiff_t>(f.start)))
        continue;
      w.Put(f.start, btrdamage::VarPointerBytes(f.number, 255));
      ++patched;
    }
    EXPECT_GT(patched, 0u);
    return Outcome{kRecords, kRecords, false};
  };
  // What patching the last fragment of the first variable page costs: the record whose chain
  // starts there, and every record read after it in either direction.
  const auto last_fragment_damaged = [](WrittenImage& w, uint64_t physical, uint16_t count) {
    const std::vector<uint8_t> pointer =
        btrdamage::VarPointerBytes(w.NumberOf(physical), static_cast<uint8_t>(count - 1));
    for (std::size_t r = 0; r < kRecords; ++r) {
      const auto at = w.bytes.begin() + static_cast<std::ptrdiff_t>(w.VariablePointer(r));
      if (std::equal(pointer.begin(), pointer.end(), at)) return Outcome{r, kRecords - r - 1, true};
    }
    ADD_FAILURE() << "no record starts in the last fragment";
    return Outcome{};
  };
  // The last fragment of the first variable page made to end at its own directory entry,
  // past the entry that ends it.
  const auto fragment_into_directory = [&](WrittenImage& w, RecordList&) {
    const uint64_t physical = w.map.variable_pages.at(0);
    const uint64_t base = physical * w.map.page_size;
    const uint16_t count = btrdamage::U16(w.bytes, base + 4);
    const uint32_t top = (w.map.page_size - 1) / 2;
    const uint64_t own_entry = 2 * (top - (count - 1u));
    w.Put(base + 2 * (top - count), btrdamage::Le16(static_cast<uint32_t>(own_entry)));
    return last_fragment_damaged(w, physical, count);
  };
  // The same fragment made two bytes long and chained: too short for the pointer to the next
  // fragment that a chained fragment starts with.
  const auto fragment_shorter_than_its_pointer = [&](WrittenImage& w, RecordList&) {
    const uint64_t physical = w.map.variable_pages.at(0);
    const uint64_t base = physical * w.map.page_size;
    const uint16_t count = btrdamage::U16(w.bytes, base + 4);
    const uint32_t top = (w.map.page_size - 1) / 2;
    const uint64_t own_entry = base + 2 * (top - (count - 1u));
    const uint16_t entry = btrdamage::U16(w.bytes, own_entry);
    if (!w.map.six) w.Put(own_entry, btrdamage::Le16(entry | 0x8000u));  // 6.x: always chained
    w.Put(base + 2 * (top - count), btrdamage::Le16((entry & 0x7FFFu) + 2));
    return last_fragment_damaged(w, physical, count);
  };
  // The variable page that holds record 50's first fragment made to name the page after it;
  // the page table still leads there. The records whose chains pass through it are damaged.
  const auto renumber_variable_page = [](WrittenImage& w, RecordList&) {
    const auto page_of = [&](uint64_t at) {
      return uint32_t{w.bytes[at]} << 16 | uint32_t{w.bytes[at + 2]} << 8 | w.bytes[at + 1];
    };
    uint64_t physical = 0;
    for (const auto& f : w.map.fragments)
      if (f.number == page_of(w.VariablePointer(50))) physical = f.page;
    const auto touches = [&](std::size_t r) {
      uint64_t at = w.VariablePointer(r);
      for (int steps = 0; steps < 100 && w.bytes[at + 3] != 0xFF; ++steps) {
        const auto f = std::find_if(w.map.fragments.begin(), w.map.fragments.end(), [&](auto& f) {
          return f.number == page_of(at) && f.fragment == w.bytes[at + 3];
        });
        if (f == w.map.fragments.end()) break;
        if (f->page == physical) return true;
        at = f->start;
      }
      return false;
    };
    std::size_t first = kRecords, last = 0;
    for (std::size_t r = 0; r < kRecords; ++r)
      if (touches(r)) first = std::min(first, r), last = r;
    w.bytes[physical * w.map.page_size + 2] =
        static_cast<uint8_t>(w.bytes[physical * w.map.page_size + 2] + 1);
    return Outcome{first, kRecords - last - 1, true};
  };
  const auto count_one_less = [](WrittenImage& w, RecordList&) {
    w.SetRecordCount(kRecords - 1);
    return Outcome{kRecords - 1, kRecords - 1, true};
  };
  const auto count_one_more = [](WrittenImage& w, RecordList&) {
    w.SetRecordCount(kRecords + 1);
    return Outcome{kRecords, kRecords, true};
  };
  // Of the two 6.x FCRs, the one whose usage count (at 4) is larger holds, page 0's when they
  // are equal: the other is made to count one record more than there are.
  const auto count_in_fcr = [](WrittenImage& w, uint64_t page, uint32_t count) {
    w.Put(page * w.map.page_size + 0x1A,
          {static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24),
           static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)});
  };
  const auto stale_fcr_miscounts = [&](WrittenImage& w, RecordList&) {
    count_in_fcr(w, 0, kRecords + 1);  // page 1 is the current one: its usage count is 2
    return Outcome{kRecords, kRecords, false};
  };
  const auto equal_usage_second_miscounts = [&](WrittenImage& w, RecordList&) {
    w.Put(w.map.page_size + 4, btrdamage::Le32(1));
    count_in_fcr(w, 1, kRecords + 1);
    return Outcome{kRecords, kRecords, false};
  };
  const PatchCase cases[] = {
      {"6.x FCR of the smaller usage count miscounts", Format::k60, false, stale_fcr_miscounts},
      {"6.x FCRs of equal usage, the second miscounts", Format::k61, true,
       equal_usage_second_miscounts},
      {"5.x data page named as another", Format::k5x, false, renumber_data_page},
      {"6.x data page named as another", Format::k60, false, renumber_data_page},
      {"6.x variable page named as another", Format::k60, true, renumber_variable_page},
      {"5.x variable pointer to a data page", Format::k5x, true, pointer_to_data_page},
      {"6.x variable pointer to a data page", Format::k61, true, pointer_to_data_page},
      {"5.x variable pointer to page 0", Format::k5x, true, pointer_to_page_zero},
      {"5.x variable pointer to fragment 255", Format::k5x, true, slot_pointer_255},
      {"6.x variable pointer to fragment 255", Format::k60, true, slot_pointer_255},
      {"6.x chain ending at fragment 255 of a page", Format::k60, true, chain_end_255},
      {"5.x fragment into the directory", Format::k5x, true, fragment_into_directory},
      {"6.x fragment into the directory", Format::k61, true, fragment_into_directory},
      {"5.x fragment shorter than its pointer", Format::k5x, true,
       fragment_shorter_than_its_pointer},
      {"6.x fragment shorter than its pointer", Format::k60, true,
       fragment_shorter_than_its_pointer},
      {"5.x count one less", Format::k5x, false, count_one_less},
      {"6.x count one less", Format::k60, true, count_one_less},
      {"5.x count one more", Format::k5x, true, count_one_more},
      {"6.x count one more", Format::k61, false, count_one_more},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Variable parts up to 3000 bytes over pages of 1024: single fragments and chains.
    auto records = Records(kRecords, 40, c.variable, c.variable ? 3000 : 0);
    WrittenImage image;
    const std::string path = Write(Spec(c.format, 1024, 40, c.variable), records, &image.report);
    image.bytes = btrdamage::ReadAll(path);
    image.map = btrdamage::MapFile(image.bytes, 3);
    image.prefix = c.format == Format::k5x ? 0 : 2;
    image.record_length = 40;
    ASSERT_GE(image.map.data_pages.size(), 4u);
    ASSERT_TRUE(std::equal(
        records[50].begin(), records[50].begin() + 40,
        image.bytes.begin() + static_cast<std::ptrdiff_t>(image.Slot(50) + image.prefix)));
    const Outcome want = c.patch(image, records);
    ASSERT_TRUE(btrdamage::WriteAll(path, image.bytes));

    EngineClient client(engine_);
    ASSERT_EQ(client.Open(path), 0);
    const int16_t end = want.damaged ? kDamaged : kEnd;
    std::vector<std::vector<uint8_t>> got;
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(Pass(client, true, got), end) << "pass " << pass;
      ASSERT_EQ(got.size(), want.forwards) << "pass " << pass;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), records.begin())) << "pass " << pass;
    }
    EXPECT_EQ(Pass(client, false, got), end);
    ASSERT_EQ(got.size(), want.backwards);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), records.rbegin()));
    std::unique_ptr<btrfile::OpenFile> file;
    ASSERT_EQ(btrfile::OpenFile::Open(path, file), 0);
    std::size_t scanned = 0;
    EXPECT_EQ(file->ForEachRecord([&](btrfile::RecordAddress, std::span<const uint8_t> r) {
      EXPECT_TRUE(scanned < records.size() &&
                  std::equal(r.begin(), r.end(), records[scanned].begin(), records[scanned].end()))
          << scanned;
      ++scanned;
      return true;
    }),
              end == kEnd ? 0 : kDamaged);
    EXPECT_EQ(scanned, want.forwards);
  }
}

TEST_F(WrittenFiles, TruncatedFilesFailAtTheirLastPage) {
  for (Format format : {Format::k5x, Format::k60}) {
    for (uint64_t cut : {uint64_t{1024}, uint64_t{100}}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(format) << " cut " << cut);
      FileSpec spec = Spec(format, 1024, 40, false);
      spec.damage.truncate_bytes = cut;
      btrtest::WriteReport report;
      const auto records = Records(150, 40, false);
      const std::string path = Write(spec, records, &report);
      EngineClient client(engine_);
      ASSERT_EQ(client.Open(path), 0);
      std::vector<std::vector<uint8_t>> got;
      EXPECT_EQ(Pass(client, true, got), kDamaged);
      EXPECT_EQ(got.size(), report.first_record_of_data_page.back());
      EXPECT_EQ(Pass(client, false, got), kDamaged);
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST_F(WrittenFiles, EmptyFileHasNoRecords) {
  for (Format format : {Format::k5x, Format::k60, Format::k61}) {
    const std::string path = Write(Spec(format, 4096, 30, true), {});
    EngineClient client(engine_);
    ASSERT_EQ(client.Open(path), 0);
    std::vector<uint8_t> record;
    EXPECT_EQ(client.Read(btr::kOpStepFirst, record), kEnd);
    EXPECT_EQ(client.Read(btr::kOpStepNext, record), kEnd);
    EXPECT_EQ(client.Read(btr::kOpStepLast, record), kEnd);
    EXPECT_EQ(client.Read(btr::kOpStepPrevious, record), kEnd);
    EXPECT_EQ(client.Close(), 0);
  }
}

TEST_F(WrittenFiles, StepsWithoutAPositionAndPastTheEnds) {
  const auto records = Records(3, 30, false);
  const std::string path = Write(Spec(Format::k60, 512, 30, false), records);
  EngineClient client(engine_);
  ASSERT_EQ(client.Open(path), 0);
  std::vector<uint8_t> record;
  EXPECT_EQ(client.Read(btr::kOpStepNext, record), 8);
  EXPECT_EQ(client.Read(btr::kOpStepLast, record), 0);
  EXPECT_EQ(record, records[2]);
  EXPECT_EQ(client.Read(btr::kOpStepNext, record), kEnd);
  EXPECT_EQ(client.Read(btr::kOpStepPrevious, record), 0);  // back from past the end
  EXPECT_EQ(record, records[2]);
  EXPECT_EQ(client.Read(btr::kOpStepPrevious, record), 0);
  EXPECT_EQ(record, records[1]);
  EXPECT_EQ(client.Read(btr::kOpStepNext, record), 0);  // turning round
  EXPECT_EQ(record, records[2]);
}

TEST_F(WrittenFiles, ShortBuffersGetTheNeededLength) {
  auto records = Records(3, 40, true, 0);
  records[1].resize(40 + 5000, 0x33);
  const std::string path = Write(Spec(Format::k60, 4096, 40, true), records);
  EngineClient client(engine_);
  ASSERT_EQ(client.Open(path), 0);
  std::vector<uint8_t> record;
  ASSERT_EQ(client.Read(btr::kOpStepFirst, record, 40), 0);
  EXPECT_EQ(client.Read(btr::kOpStepNext, record, 4000), btr::kStatusDataBufferShort);
  EXPECT_EQ(client.last_length(), 5040u);
  EXPECT_EQ(client.Read(btr::kOpStepNext, record, 39), btr::kStatusDataBufferShort);
  EXPECT_EQ(client.last_length(), 40u);
  EXPECT_EQ(client.Read(btr::kOpStepPrevious, record), 0);
  EXPECT_EQ(record, records[1]);

  // Stat writes nothing past the length offered.
  std::vector<uint8_t> stat(100, 0xCC);
  uint32_t length = 40;
  EXPECT_EQ(client.Call(btr::kOpStat, stat.data(), &length, nullptr, 0, 0),
            btr::kStatusDataBufferShort);
  EXPECT_EQ(length, 16u + 3 * 16);
  EXPECT_TRUE(std::all_of(stat.begin(), stat.end(), [](uint8_t b) { return b == 0xCC; }));
}

TEST_F(WrittenFiles, TwoOpenFilesKeepTheirPositionsApart) {
  const auto a = Records(50, 30, false);
  auto b = Records(60, 30, false);
  for (auto& r : b) r[0] ^= 0xFF;
  const std::string path_a = Write(Spec(Format::k60, 512, 30, false), a, nullptr, "a.dat");
  const std::string path_b = Write(Spec(Format::k5x, 512, 30, false), b, nullptr, "b.dat");
  EngineClient first(engine_), second(engine_), again(engine_);
  ASSERT_EQ(first.Open(path_a), 0);
  ASSERT_EQ(second.Open(path_b), 0);
  ASSERT_EQ(again.Open(path_a), 0);
  std::vector<uint8_t> record;
  ASSERT_EQ(first.Read(btr::kOpStepFirst, record), 0);
  ASSERT_EQ(second.Read(btr::kOpStepLast, record), 0);
  ASSERT_EQ(again.Read(btr::kOpStepLast, record), 0);
  for (std::size_t i = 1; i < 10; ++i) {
    ASSERT_EQ(first.Read(btr::kOpStepNext, record), 0);
    EXPECT_EQ(record, a[i]);
    ASSERT_EQ(second.Read(btr::kOpStepPrevious, record), 0);
    EXPECT_EQ(record, b[b.size() - 1 - i]);
    ASSERT_EQ(again.Read(btr::kOpStepPrevious, record), 0);
    EXPECT_EQ(record, a[a.size() - 1 - i]);
  }
  EXPECT_EQ(second.Close(), 0);
  ASSERT_EQ(first.Read(btr::kOpStepNext, record), 0);
  EXPECT_EQ(record, a[10]);
  EXPECT_EQ(second.Read(btr::kOpStepNext, record), btr::kStatusFileNotOpen);
}

TEST_F(WrittenFiles, UnknownPositionBlocksAreNotOpen) {
  EngineClient client(engine_);
  EXPECT_EQ(client.Close(), btr::kStatusFileNotOpen);
  std::vector<uint8_t> record;
  EXPECT_EQ(client.Read(btr::kOpStepFirst, record), btr::kStatusFileNotOpen);
  btrtest::StatResult stat;
  EXPECT_EQ(client.Stat(stat), btr::kStatusFileNotOpen);
  // A block that once named a file names none after its close, nor does a copy of it.
  const std::string path = Write(Spec(Format::k60, 512, 30, false), Records(2, 30, false));
  ASSERT_EQ(client.Open(path), 0);
  const auto copy = client.pos_block();
  EXPECT_EQ(client.Close(), 0);
  client.pos_block() = copy;
  EXPECT_EQ(client.Close(), btr::kStatusFileNotOpen);
}

TEST_F(WrittenFiles, OpenRefusesWhatIsNotADataFileWithoutBlocking) {
  const std::string empty = (dir_ / "empty.dat").string();
  std::ofstream(empty).close();
  const std::string random = (dir_ / "random.dat").string();
  {
    std::mt19937 gen(7);
    std::ofstream out(random, std::ios::binary);
    for (int i = 0; i < 20000; ++i) out.put(static_cast<char>(gen()));
  }
  const std::string text = (dir_ / "text.dat").string();
  std::ofstream(text) << "FC this is only text that happens to start like a 6.x file\n";
#if !defined(_WIN32)
  const std::string fifo = (dir_ / "fifo.dat").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string device = "/dev/zero";
#else
  const std::string fifo = empty;  // Windows has no FIFO in the file system
  const std::string device = "NUL";
#endif
  const std::string directory = dir_.string();

  const std::pair<std::string, int16_t> cases[] = {
      {empty, btr::kStatusNotBtrieveFile},
      {random, btr::kStatusNotBtrieveFile},
      {text, btr::kStatusNotBtrieveFile},
      {fifo, btr::kStatusNotBtrieveFile},
      {directory, btr::kStatusNotBtrieveFile},
      {device, btr::kStatusNotBtrieveFile},
      {(dir_ / "missing.dat").string(), btr::kStatusFileNotFound},
      {(dir_ / "no" / "such.dat").string(), btr::kStatusFileNotFound},
  };
  for (const auto& [path, status] : cases) {
    EngineClient client(engine_);
    EXPECT_EQ(client.Open(path), status) << path;
  }
  EXPECT_EQ(engine_.open_count(), 0u);
}

TEST_F(WrittenFiles, OpenRefusesUnreadableFiles) {
  if (btrtest::RanAsUnprivileged()) return;
  const std::string path = Write(Spec(Format::k60, 512, 30, false), Records(2, 30, false));
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  EngineClient client(engine_);
  EXPECT_EQ(client.Open(path), btr::kStatusPermissionError);
}

TEST_F(WrittenFiles, UnsupportedVariantsAreRefusedAtOpen) {
  struct Variant {
    const char* name;
    Format format;
    bool variable;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> fields;  // offset, bytes
    int16_t status;
  };
  // Records of 30 bytes; 6.x fields are patched in both FCR pages.
  const Variant cases[] = {
      {"FCR 0x0A set", Format::k60, false, {{0x0A, {1, 0}}}, btr::kStatusNotBtrieveFile},
      {"compressed", Format::k61, false, {{0x106, {0x08, 0}}}, btr::kStatusNotBtrieveFile},
      {"variable tails", Format::k5x, false, {{0x106, {0x00, 0x08}}}, btr::kStatusNotBtrieveFile},
      {"later format", Format::k60, false, {{0x4A, {0x00, 0x07}}}, btr::kStatusNotBtrieveFile},
      {"needs recovery", Format::k5x, false, {{0x22, {0xFF, 0xFF}}}, kDamaged},
      {"odd page size", Format::k60, false, {{0x08, {0x00, 0x03}}}, btr::kStatusNotBtrieveFile},
      {"key counts disagree", Format::k60, false, {{0x76, {7}}}, kDamaged},
      {"key beyond the record", Format::k5x, false, {{0x110 + 0x14, {0x20, 0}}}, kDamaged},
      {"key ending past the record", Format::k5x, false, {{0x110 + 0x14, {28, 0}}}, kDamaged},
      {"key of no bytes", Format::k5x, false, {{0x110 + 0x16, {0, 0}}}, kDamaged},
      {"key table past the FCR", Format::k60, false, {{0x78, {0xF0, 0xFF}}}, kDamaged},
      {"unknown variable-length mode", Format::k5x, true, {{0x38, {0xFE}}}, kDamaged},
      {"slot shorter than the record", Format::k60, false, {{0x18, {10, 0}}}, kDamaged},
      {"slot longer than a page holds", Format::k60, false, {{0x18, {0xFB, 0x01}}}, kDamaged},
      // Records and slots of 3 bytes, one key of 2 in them: a deleted slot's chain pointer
      // needs 4.
      {"5.x slot shorter than a chain pointer",
       Format::k5x,
       false,
       {{0x14, {1, 0}}, {0x16, {3, 0}}, {0x18, {3, 0}}, {0x110 + 0x16, {2, 0}}},
       kDamaged},
      // Three of the variable pointer's four bytes fit: the fourth would be the next slot's.
      {"no room for the variable pointer 5.x", Format::k5x, true, {{0x18, {33, 0}}}, kDamaged},
      {"no room for the variable pointer 6.x", Format::k60, true, {{0x18, {2 + 33, 0}}}, kDamaged},
      // The chain of key 0 moved to the fixed part's end: the variable pointer follows it, and
      // the slot must hold both; cut to hold the chain alone, the pointer would be the chain's.
      {"chain, then the variable pointer",
       Format::k5x,
       true,
       {{0x110 + 0x12, {30, 0}}, {0x18, {30 + 8 + 4, 0}}},
       btr::kStatusSuccess},
      {"variable pointer in the chain's bytes",
       Format::k5x,
       true,
       {{0x110 + 0x12, {30, 0}}, {0x18, {30 + 8, 0}}},
       kDamaged},
  };
  for (const Variant& v : cases) {
    SCOPED_TRACE(v.name);
    const std::string path =
        Write(Spec(v.format, 512, 30, v.variable), Records(5, 30, v.variable, 40));
    for (const auto& [offset, bytes] : v.fields) {
      Patch(path, offset, bytes);
      if (v.format != Format::k5x) Patch(path, 512 + offset, bytes);
    }
    EngineClient client(engine_);
    EXPECT_EQ(client.Open(path), v.status);
  }
}

// The first pages must hold together before a record is read: a 6.x file cut after its first
// FCR lacks the second, and the current FCR must name the page size the file starts with.
TEST_F(WrittenFiles, FirstPagesThatDoNotHoldTogetherAreRefusedAtOpen) {
  struct Case {
    const char* name;
    Format format;
    uint64_t cut_to;  // 0: not cut
    uint64_t patch_at;
    std::vector<uint8_t> patch;
  };
  const Case cases[] = {
      {"6.x cut after its first page", Format::k60, 512, 0, {}},
      {"5.x cut inside its first page", Format::k5x, 300, 0, {}},
      // Page 1 is the current FCR (its usage count is the larger).
      {"6.x current FCR of another page size", Format::k61, 0, 512 + 0x08, {0x00, 0x04}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(Spec(c.format, 512, 30, false), Records(5, 30, false));
    if (c.cut_to != 0) {
      fs::resize_file(path, c.cut_to);
    }
    if (!c.patch.empty()) Patch(path, c.patch_at, c.patch);
    EngineClient client(engine_);
    EXPECT_EQ(client.Open(path), kDamaged);
  }
}

// A 5.x page without the data mark is passed over whatever its first bytes hold: only data
// pages are known to carry their own number. Before, such a page (an index page, a page freed
// by deletions) stopped the pass with status 2 on a sound file.
TEST_F(WrittenFiles, A5xPageThatHoldsNoDataIsPassedOverWhateverItHolds) {
  const auto records = Records(20, 30, false);
  const std::string path = Write(Spec(Format::k5x, 512, 30, false), records);
  const uint64_t pages = fs::file_size(path) / 512;
  // One more page in use, neither numbered nor marked as data.
  std::vector<uint8_t> other(512, 0xAB);
  other[5] = 0x00;
  Patch(path, pages * 512, other);
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> fcr(0x2A);
  in.read(reinterpret_cast<char*>(fcr.data()), static_cast<std::streamsize>(fcr.size()));
  const uint32_t in_use = (uint32_t{fcr[0x26]} | uint32_t{fcr[0x27]} << 8) << 16 |
                          (uint32_t{fcr[0x28]} | uint32_t{fcr[0x29]} << 8);
  ASSERT_EQ(in_use, pages);
  const uint32_t more = in_use + 1;
  Patch(path, 0x26,
        {static_cast<uint8_t>(more >> 16), static_cast<uint8_t>(more >> 24),
         static_cast<uint8_t>(more), static_cast<uint8_t>(more >> 8)});
  EngineClient client(engine_);
  ASSERT_EQ(client.Open(path), 0);
  std::vector<std::vector<uint8_t>> read;
  for (const bool forwards : {true, false}) {
    EXPECT_EQ(Pass(client, forwards, read), btr::kStatusEndOfFile) << forwards;
    EXPECT_EQ(read.size(), records.size()) << forwards;
  }
}

TEST_F(WrittenFiles, AFragmentChainThatLoopsIsDamage) {
  // One record of many chained fragments; its last fragment is made to point at its first.
  auto records = Records(1, 20, true, 0);
  records[0].resize(20 + 100000, 0x44);
  const std::string path = Write(Spec(Format::k60, 512, 20, true), records);
  std::unique_ptr<btrfile::OpenFile> file;
  ASSERT_EQ(btrfile::OpenFile::Open(path, file), 0);
  std::vector<uint8_t> sound;
  ASSERT_EQ(file->ReadRecordAt(512 * 1 + 6, sound), 0);
  ASSERT_EQ(sound, records[0]);
  // Find the slot's variable pointer and the last fragment by reading the file back.
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  // Every variable page of this file holds one fragment (fragment 0): its entry is the last
  // word of the page. The last page written holds the chain's last fragment.
  uint64_t last_v = 0;
  for (uint64_t p = 0; p * 512 < bytes.size(); ++p)
    if (bytes[p * 512 + 1] == 'V') last_v = p;
  ASSERT_NE(last_v, 0u);
  const std::size_t start = bytes[last_v * 512 + 510] | bytes[last_v * 512 + 511] << 8;
  // Point it at the first variable page (logical 2: the data page is logical 1).
  Patch(path, last_v * 512 + start, {0x00, 0x02, 0x00, 0x00});
  ASSERT_EQ(btrfile::OpenFile::Open(path, file), 0);
  std::vector<uint8_t> record;
  EXPECT_EQ(file->ReadRecordAt(512 * 1 + 6, record), kDamaged);
}

}  // namespace

namespace {

TEST_F(WrittenFiles, TheProjectSampleDirectoryReadsAsItsNamesSay) {
  const std::string program = std::string(BTRCHECK_BINARY_DIR) + "/btrcheck-make-samples";
  if (!fs::exists(program)) GTEST_SKIP() << "not built: " << program;
  ASSERT_EQ(std::system(("'" + program + "' '" + dir_.string() + "'").c_str()), 0);
  const struct {
    const char* name;
    int16_t end;
    std::size_t records;
  } cases[] = {
      {"sound.dbt", kEnd, 300},
      {"logical.dbt", kEnd, 300},
      {"variable.dbt", kEnd, 200},
      {"damaged.dbt", kDamaged, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineClient client(engine_);
    ASSERT_EQ(client.Open((dir_ / c.name).string()), 0);
    std::vector<std::vector<uint8_t>> got;
    EXPECT_EQ(Pass(client, true, got), c.end);
    if (c.end == kEnd) {
      EXPECT_EQ(got.size(), c.records);
    } else {
      EXPECT_GT(got.size(), 50u);  // part-way
      EXPECT_LT(got.size(), 250u);
    }
  }
  EngineClient client(engine_);
  EXPECT_EQ(client.Open((dir_ / "notbtrieve.dbt").string()), btr::kStatusNotBtrieveFile);
}

TEST_F(WrittenFiles, StaleAndForgedPositionBlocksNameNoFile) {
  const auto a = Records(5, 30, false), b = Records(7, 30, false);
  const std::string path_a = Write(Spec(Format::k60, 512, 30, false), a, nullptr, "a.dat");
  const std::string path_b = Write(Spec(Format::k5x, 512, 30, false), b, nullptr, "b.dat");
  EngineClient first(engine_), second(engine_), forged(engine_);
  ASSERT_EQ(first.Open(path_a), 0);
  const auto stale = first.pos_block();
  ASSERT_EQ(first.Close(), 0);
  // The file opened next may take the closed file's place; the old block must not reach it.
  ASSERT_EQ(second.Open(path_b), 0);
  const auto valid = second.pos_block();
  const auto u32 = [](std::array<uint8_t, btr::kPosBlockSize>& block, std::size_t at,
                      uint32_t value) { std::memcpy(block.data() + at, &value, sizeof value); };
  uint32_t index = 0, generation = 0;
  std::memcpy(&index, valid.data() + 4, 4);
  std::memcpy(&generation, valid.data() + 8, 4);
  struct Case {
    const char* what;
    std::size_t at;
    uint32_t value;
  } cases[] = {
      {"next generation", 8, generation + 1},   {"generation after", 8, generation + 2},
      {"generation before", 8, generation - 2}, {"neighbouring slot", 4, index + 1},
      {"slot never made", 4, 300000},           {"slot past the table", 4, 0xFFFFFFFF},
  };
  std::vector<uint8_t> record;
  forged.pos_block() = stale;
  EXPECT_EQ(forged.Read(btr::kOpStepFirst, record), btr::kStatusFileNotOpen);
  EXPECT_EQ(forged.Close(), btr::kStatusFileNotOpen);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forged.pos_block() = valid;
    u32(forged.pos_block(), c.at, c.value);
    EXPECT_EQ(forged.Read(btr::kOpStepFirst, record), btr::kStatusFileNotOpen);
    EXPECT_EQ(forged.Close(), btr::kStatusFileNotOpen);
  }
  std::vector<std::vector<uint8_t>> got;
  EXPECT_EQ(Pass(second, true, got), kEnd);
  EXPECT_EQ(got, b);
  EXPECT_EQ(second.Close(), 0);
  EXPECT_EQ(engine_.open_count(), 0u);
}

TEST_F(WrittenFiles, ACloseFromAnotherThreadEndsThePassWithoutHarm) {
  const auto records = Records(2000, 30, false);
  const std::string path = Write(Spec(Format::k60, 1024, 30, false), records);
  EngineClient reader(engine_), closer(engine_);
  ASSERT_EQ(reader.Open(path), 0);
  closer.pos_block() = reader.pos_block();
  std::atomic<bool> started{false};
  int16_t last = 0;
  std::size_t passes = 0;
  bool wrong = false;
  std::thread thread([&] {
    std::vector<std::vector<uint8_t>> got;
    do {
      last = Pass(reader, true, got);
      wrong = wrong || (last == kEnd && got != records);
      ++passes;
      started = true;
    } while (last == kEnd);
  });
  while (!started) std::this_thread::yield();
  EXPECT_EQ(closer.Close(), 0);
  thread.join();
  EXPECT_EQ(last, btr::kStatusFileNotOpen);
  EXPECT_FALSE(wrong);
  EXPECT_GE(passes, 1u);
  EXPECT_EQ(engine_.open_count(), 0u);
}

// Calls on one file from several threads at once run one at a time: threads stepping on through
// one shared position block meet every record once between them, each whole.
TEST_F(WrittenFiles, StepsOnOneFileFromSeveralThreadsRunOneAtATime) {
  const auto records = Records(20000, 30, false);
  const std::string path = Write(Spec(Format::k60, 1024, 30, false), records);
  EngineClient first(engine_);
  ASSERT_EQ(first.Open(path), 0);
  std::vector<uint8_t> record;
  ASSERT_EQ(first.Read(btr::kOpStepFirst, record), 0);
  constexpr int kThreads = 4;
  std::vector<std::vector<std::vector<uint8_t>>> got(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      EngineClient client(engine_);
      client.pos_block() = first.pos_block();  // the same open file and position
      ++ready;
      while (ready < kThreads) std::this_thread::yield();  // all step at once
      std::vector<uint8_t> r;
      while (client.Read(btr::kOpStepNext, r) == 0) got[t].push_back(r);
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<std::vector<uint8_t>> all = {record};
  for (const auto& part : got) all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end());
  std::vector<std::vector<uint8_t>> expected = records;
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(all == expected);
  EXPECT_EQ(first.Close(), 0);
}

TEST_F(WrittenFiles, StepsAfterReadsThatRefilledThePageCacheReadTheRightRecords) {
  // More pages than the engine caches: reads by key all over the file replace every cached
  // page, and the step after them must read its page again, not bytes the cache has reused.
  const auto records = Records(24000, 200, false);
  const std::string path = Write(Spec(Format::k60, 4096, 200, false), records);
  EngineClient client(engine_);
  ASSERT_EQ(client.Open(path), 0);
  std::vector<uint8_t> record;
  ASSERT_EQ(client.Read(btr::kOpGetFirst, record), 0);  // the key order is made here
  ASSERT_EQ(client.Read(btr::kOpStepFirst, record), 0);
  ASSERT_EQ(client.Read(btr::kOpStepNext, record), 0);
  ASSERT_EQ(client.Read(btr::kOpStepNext, record), 0);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(client.Read(btr::kOpGetNext, record), 0);
  ASSERT_EQ(client.Read(btr::kOpStepNext, record), 0);
  EXPECT_EQ(record, records[3]);
  ASSERT_EQ(client.Read(btr::kOpStepPrevious, record), 0);
  EXPECT_EQ(record, records[2]);
}

}  // namespace
