// The test-file writer's indexes: written files of each shape hold, for every key, a sound
// index that leads to the records in the key's order; files shaped like the real samples get
// the samples' key definitions and index shape; damage knobs break what they name and the
// report says where; both slot layouts of variable-length files with duplicate chains read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "btrfile/key_compare.h"
#include "btrfile/open_file.h"
#include "tests/btrfile_keys/key_reader.h"
#include "tests/support/btr_writer.h"
#include "tests/support/damage.h"
#include "tests/support/index_walk.h"
#include "tests/support/test_directory.h"

namespace {

namespace fs = std::filesystem;
using btrtest::FileSpec;
using btrtest::Format;
using btrtest::IndexFault;
using Bytes = std::vector<uint8_t>;

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

btrtest::SegmentSpec Seg(uint16_t offset, uint16_t length, uint16_t flags, uint8_t type,
                         int acs = -1) {
  btrtest::SegmentSpec s;
  s.offset = offset, s.length = length, s.flags = flags, s.type = type, s.acs = acs;
  return s;
}

// Records of 40 bytes: a unique id in an order unrelated to the physical one, a zstring with
// duplicates (all zero, a null value, in every fifth record), a signed group that is zero in
// every seventh, mixed-case letters, and filler.
constexpr uint16_t kLength = 40;
Bytes Record(uint64_t i, uint64_t count, bool variable) {
  Bytes r(kLength, 'x');
  const int32_t id = static_cast<int32_t>((i * 7919) % (count > 0 ? count * 2 + 1 : 1));
  std::memcpy(r.data(), &id, 4);
  std::fill(r.begin() + 4, r.begin() + 14, 0);
  if (i % 5 != 0) {
    const std::string name = (i % 2 ? "Name" : "name") + std::to_string(i % 13);
    std::memcpy(r.data() + 4, name.data(), name.size());
  }
  const int32_t group = static_cast<int32_t>(i % 7) - 3;
  std::memcpy(r.data() + 14, &group, 4);
  for (int j = 0; j < 8; ++j) r[18 + j] = static_cast<uint8_t>((i + j) % 3 ? 'a' + i % 4 : 'A');
  if (variable)
    for (uint64_t j = 0; j < i * 37 % 700; ++j) r.push_back(static_cast<uint8_t>(i + j));
  return r;
}

// Every kind of key the writer indexes.
std::vector<btrtest::KeySpec> Keys() {
  return {
      {{Seg(0, 4, 0x0100, 1)}},                           // unique integer
      {{Seg(4, 10, 0x0121, 11, 0)}},                      // linked duplicates, zstring via ACS
      {{Seg(14, 4, 0x0181, 1)}},                          // repeating duplicates
      {{Seg(4, 10, 0x0109, 11)}},                         // null when all zero, linked
      {{Seg(14, 4, 0x0311, 1), Seg(4, 10, 0x0301, 11)}},  // null when any segment is
      {{Seg(14, 4, 0x0150, 1), Seg(0, 4, 0x0100, 1)}},    // descending, then ascending
      {{Seg(18, 8, 0x0401, 0)}},                          // case-insensitive, no ACS
  };
}

struct Shape {
  const char* name;
  Format format;
  uint16_t page_size;
  bool variable;
  bool chains_first;
  uint16_t fill;
  uint64_t records;
};

void PrintTo(const Shape& s, std::ostream* os) {
  *os << s.name;
}

class WriterIndexes : public ::testing::TestWithParam<Shape> {
 protected:
  void SetUp() override { dir_ = btrtest::FreshTestDirectory("btr_writer_test"); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

FileSpec SpecOf(const Shape& s) {
  FileSpec spec;
  spec.format = s.format;
  spec.page_size = s.page_size;
  spec.record_length = kLength;
  spec.variable = s.variable;
  spec.chains_before_variable_pointer = s.chains_first;
  spec.index_page_entries = s.fill;
  spec.acs = {btrtest::UpperCaseAcs("UPPER")};
  spec.keys = Keys();
  return spec;
}

// The records' addresses in the order key k must give: those not left out, sorted stably by
// key value, physical order among equals.
std::vector<uint64_t> ExpectedOrder(btrfile::OpenFile& file, std::size_t k) {
  btrfile::KeyComparator cmp(file.layout().keys[k]);
  std::vector<std::pair<uint64_t, Bytes>> records;
  EXPECT_EQ(file.ForEachRecord([&](btrfile::RecordAddress a, std::span<const uint8_t> r) {
    Bytes value(cmp.key_length());
    if (cmp.Extract(r, value.data()) && !cmp.IsLeftOut(value.data()))
      records.emplace_back(a, value);
    return true;
  }),
            0);
  std::stable_sort(records.begin(), records.end(), [&](const auto& a, const auto& b) {
    return cmp.Compare(a.second.data(), b.second.data()) < 0;
  });
  std::vector<uint64_t> out;
  for (const auto& r : records) out.push_back(r.first);
  return out;
}

TEST_P(WriterIndexes, EveryKeyWalksToItsRecordsInKeyOrder) {
  const Shape& shape = GetParam();
  std::vector<Bytes> records;
  for (uint64_t i = 0; i < shape.records; ++i)
    records.push_back(Record(i, shape.records, shape.variable));
  const std::string path = Path("f.dat");
  btrtest::WriteReport report;
  std::string error;
  ASSERT_TRUE(btrtest::WriteBtrieveFile(path, SpecOf(shape), records, &report, &error)) << error;
  std::unique_ptr<btrfile::OpenFile> file;
  ASSERT_EQ(btrfile::OpenFile::Open(path, file), 0);
  EXPECT_TRUE(keytest::PhysicalRecords(*file) == records);

  const Bytes image = ReadAll(path);
  btrtest::IndexWalker walker(image, *file);
  ASSERT_EQ(report.indexes.size(), Keys().size());
  for (std::size_t k = 0; k < Keys().size(); ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    const btrtest::IndexWalk walk = walker.Walk(k);
    EXPECT_EQ(walk.fault, "");
    EXPECT_TRUE(walk.addresses == ExpectedOrder(*file, k)) << walk.addresses.size();
    EXPECT_EQ(walk.levels, report.indexes[k].levels);
    EXPECT_EQ(walk.pages, report.indexes[k].pages);
    EXPECT_EQ(walk.addresses.size(), report.indexes[k].records);
    // And our engine reads the same records by the key, both ways.
    std::vector<Bytes> expected;
    for (uint64_t a : walk.addresses) {
      Bytes r;
      ASSERT_EQ(file->ReadRecordAt(a, r), 0);
      expected.push_back(r);
    }
    const keytest::KeyRead forward = keytest::ReadByKey(*file, static_cast<int>(k));
    EXPECT_EQ(forward.end_status, 9);
    EXPECT_TRUE(forward.records == expected) << forward.records.size();
    const keytest::KeyRead backward = keytest::ReadByKey(*file, static_cast<int>(k), true);
    std::reverse(expected.begin(), expected.end());
    EXPECT_TRUE(backward.records == expected) << backward.records.size();
  }
  if (shape.records > 10) {
    EXPECT_LT(report.indexes[3].records, shape.records);  // null keys leave records out
    EXPECT_LT(report.indexes[4].records, report.indexes[3].records);
  }
  if (shape.fill > 0 && shape.records > 100) {
    EXPECT_GE(report.indexes[0].levels, 4u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, WriterIndexes,
    ::testing::Values(Shape{"Fixed5x", Format::k5x, 1024, false, false, 0, 600},
                      Shape{"Fixed60", Format::k60, 1024, false, false, 0, 600},
                      Shape{"Fixed61Big", Format::k61, 4096, false, false, 0, 1500},
                      Shape{"Variable5x", Format::k5x, 1024, true, false, 0, 300},
                      Shape{"Variable5xChainsFirst", Format::k5x, 1024, true, true, 0, 300},
                      Shape{"Variable60", Format::k60, 2048, true, false, 0, 300},
                      Shape{"Variable61ChainsFirst", Format::k61, 1024, true, true, 0, 300},
                      Shape{"Deep5x", Format::k5x, 1024, false, false, 3, 400},
                      Shape{"Deep60", Format::k60, 1024, true, true, 2, 250},
                      Shape{"Empty60", Format::k60, 1024, false, false, 0, 0},
                      Shape{"OneRecord5x", Format::k5x, 1024, false, false, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct IndexDamageCase {
  const char* name;
  IndexFault fault;
  std::size_t key;
  uint64_t entry;
  const char* found;  // the walk's fault, or its beginning
  bool at_root;       // the damage is met at the first record
};

// Each knob breaks the index of the key it names where it says, and nothing else: the walk
// fails with the fault the knob makes after exactly the records the report promises, the
// other keys and the physical pass read as before. Key 0 has four levels; key 1 (linked
// duplicates) is one leaf.
TEST(WriterIndexDamage, EachKnobBreaksItsKeyWhereTheReportSays) {
  const IndexDamageCase cases[] = {
      {"ChildOutside", IndexFault::kChildOutside, 0, 200, "page ", false},
      {"ChildNotIndex", IndexFault::kChildNotIndex, 0, 200, "", false},
      {"RootOutside", IndexFault::kChildOutside, 1, 4, "page ", true},
      {"EntryCount", IndexFault::kEntryCount, 0, 200, "entry count above the capacity", false},
      {"RootEntryCount", IndexFault::kEntryCount, 1, 4, "entry count above the capacity", true},
      {"OutOfOrder", IndexFault::kOutOfOrder, 0, 200, "entries out of order", false},
      {"OutOfOrderAcrossPages", IndexFault::kOutOfOrder, 0, 299, "entries out of order", false},
      {"RecordPointer", IndexFault::kRecordPointer, 0, 200, "pointer to no record", false},
      {"ChainHeadPointer", IndexFault::kRecordPointer, 1, 5, "pointer to no record", false},
      {"ChainLeavesKey", IndexFault::kChainLeavesKey, 1, 3, "record of another value", false},
      {"ChainLoops", IndexFault::kChainLoops, 1, 3, "chain's back pointer", false},
  };
  const fs::path dir =
      fs::temp_directory_path() / ("btr_writer_damage_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (Format format : {Format::k5x, Format::k60}) {
    std::vector<Bytes> records;
    for (uint64_t i = 0; i < 600; ++i) records.push_back(Record(i, 600, false));
    FileSpec spec = SpecOf({"", format, 1024, false, false, 6, 600});
    for (const IndexDamageCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (format == Format::k5x ? " 5.x" : " 6.0"));
      spec.damage.index = btrtest::IndexDamage{c.fault, c.key, c.entry};
      const std::string path = (dir / c.name).string();
      btrtest::WriteReport report;
      std::string error;
      ASSERT_TRUE(btrtest::WriteBtrieveFile(path, spec, records, &report, &error)) << error;
      ASSERT_TRUE(report.index_damage.has_value());
      std::unique_ptr<btrfile::OpenFile> file;
      ASSERT_EQ(btrfile::OpenFile::Open(path, file), 0);
      EXPECT_TRUE(keytest::PhysicalRecords(*file) == records);
      const Bytes image = ReadAll(path);
      btrtest::IndexWalker walker(image, *file);
      for (std::size_t k = 0; k < Keys().size(); ++k) {
        SCOPED_TRACE("key " + std::to_string(k));
        const btrtest::IndexWalk walk = walker.Walk(k);
        if (k != c.key) {
          EXPECT_EQ(walk.fault, "");
          continue;
        }
        EXPECT_EQ(walk.fault.rfind(c.found, 0), 0u) << walk.fault;
        // Our engine's pass by the key reads the records before the damage, then answers 2.
        const keytest::KeyRead read = keytest::ReadByKey(*file, static_cast<int>(k));
        EXPECT_EQ(read.end_status, 2);
        EXPECT_GE(read.records.size(), report.index_damage->from);
        EXPECT_LE(read.records.size(), report.index_damage->at);
        EXPECT_NE(walk.fault, "");
        EXPECT_EQ(walk.addresses.size(), report.index_damage->at);
        EXPECT_LE(report.index_damage->from, report.index_damage->at);
        EXPECT_EQ(report.index_damage->at == 0, c.at_root);
      }
    }
  }
  fs::remove_all(dir);
}

// Knobs that cannot apply are refused rather than written as a sound file.
TEST(WriterIndexDamage, KnobsThatCannotApplyAreRefused) {
  std::vector<Bytes> records;
  for (uint64_t i = 0; i < 50; ++i) records.push_back(Record(i, 50, false));
  const std::string path =
      (fs::temp_directory_path() / ("btr_writer_refused_" + std::to_string(::getpid()))).string();
  const btrtest::IndexDamage knobs[] = {
      {IndexFault::kChainLoops, 0, 3},      // key 0 is unique: no chains
      {IndexFault::kRecordPointer, 0, 50},  // past the last entry
      {IndexFault::kOutOfOrder, 0, 49},     // no entry after the last
      {IndexFault::kEntryCount, 9, 0},      // no such key
  };
  for (const btrtest::IndexDamage& knob : knobs) {
    FileSpec spec = SpecOf({"", Format::k60, 1024, false, false, 0, 50});
    spec.damage.index = knob;
    std::string error;
    EXPECT_FALSE(btrtest::WriteBtrieveFile(path, spec, records, nullptr, &error));
    EXPECT_NE(error, "");
  }
  fs::remove(path);
}

// A 5.x slot that holds zeros after its first four bytes reads as never used once the file is
// large enough for those four bytes to name a place inside it, and the page loses it and every
// slot after it: the writer refuses such a record instead of writing a file that reads as
// damaged. The slots it accepts keep their records however large the file grows (extended here
// to 1 TiB, sparse): chain ends, a variable pointer, a usage count or the deleted chain.
TEST(WriterSlots, FiveXRecordsThatWouldReadAsNeverUsedAreRefused) {
  struct Case {
    const char* name;
    Format format;
    bool variable;
    uint16_t flags;  // of key 0, an integer at offset 0
    uint16_t length;
    bool delete_zero;  // record 0, the one all zero, deleted
    bool refused;
  };
  const Case cases[] = {
      {"Unique4", Format::k5x, false, 0x0100, 4, false, true},
      {"UniqueString4", Format::k5x, false, 0x0000, 4, false, true},
      {"UniqueModifiable8", Format::k5x, false, 0x0002, 8, false, true},
      {"LinkedDuplicates4", Format::k5x, false, 0x0101, 4, false, false},
      {"RepeatingDuplicates4", Format::k5x, false, 0x0181, 4, false, true},
      {"Variable4", Format::k5x, true, 0x0100, 4, false, false},
      {"ZeroRecordDeleted8", Format::k5x, false, 0x0100, 8, true, false},
      {"Unique60", Format::k60, false, 0x0100, 4, false, false},
  };
  const fs::path dir = btrtest::FreshTestDirectory("btr_writer_slots");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSpec spec;
    spec.format = c.format;
    spec.page_size = 512;
    spec.record_length = c.length;
    spec.variable = c.variable;
    spec.keys = {{{Seg(0, 4, c.flags, 1)}}};
    if (c.delete_zero) spec.deleted = {0};
    // Records 0 to 3 hold the key i; record 0 is all zero, the others end in 'x' where they
    // are longer than the key. Those not deleted come back by key 0 in that order.
    std::vector<Bytes> records;
    for (uint8_t i = 0; i < 4; ++i) {
      Bytes r(c.length, 0);
      r[0] = i;
      if (i > 0 && c.length > 4) r.back() = 'x';
      records.push_back(r);
    }
    const std::vector<Bytes> kept(records.begin() + (c.delete_zero ? 1 : 0), records.end());
    const std::string path = (dir / c.name).string();
    std::string error;
    const bool written = btrtest::WriteBtrieveFile(path, spec, records, nullptr, &error);
    EXPECT_EQ(written, !c.refused) << error;
    if (c.refused) {
      EXPECT_NE(error.find("never used"), std::string::npos) << error;
      continue;
    }
    if (!written) continue;
    std::error_code failed;
    fs::resize_file(path, uint64_t{1} << 40, failed);
    if (failed) fs::resize_file(path, uint64_t{5} << 30, failed);  // past any 32-bit address
    std::unique_ptr<btrfile::OpenFile> file;
    ASSERT_EQ(btrfile::OpenFile::Open(path, file), 0);
    EXPECT_TRUE(keytest::PhysicalRecords(*file) == kept);
    const keytest::KeyRead forward = keytest::ReadByKey(*file, 0);
    EXPECT_EQ(forward.end_status, 9);
    EXPECT_TRUE(forward.records == kept) << forward.records.size();
    const keytest::KeyRead backward = keytest::ReadByKey(*file, 0, true);
    EXPECT_EQ(backward.end_status, 9);
    EXPECT_EQ(backward.records.size(), kept.size());
  }
  fs::remove_all(dir);
}

// The damage tests' map of a file finds its index pages, so that mutations can aim at them, and
// does not take 5.x index pages, which carry no type, for variable pages.
TEST(WriterIndexDamage, TheMutationMapFindsTheIndexPages) {
  const std::string path =
      (fs::temp_directory_path() / ("btr_writer_map_" + std::to_string(::getpid()))).string();
  for (const btrdamage::Template& t : btrdamage::Templates()) {
    SCOPED_TRACE(t.name);
    std::vector<Bytes> records;
    for (uint64_t i = 0; i < t.records; ++i)
      records.push_back(btrdamage::TemplateRecord(i, t.shape.record_length, t.max_var));
    btrtest::WriteReport report;
    ASSERT_TRUE(btrtest::WriteBtrieveFile(path, t.shape, records, &report));
    std::size_t segments = 0, index_pages = 0;
    for (const btrtest::KeySpec& key : t.shape.keys) segments += key.segments.size();
    for (const auto& index : report.indexes) index_pages += index.pages;
    const btrdamage::FileMap map = btrdamage::MapFile(ReadAll(path), segments);
    EXPECT_EQ(map.index_pages.size(), index_pages);
    for (const auto& page : map.index_pages) {
      EXPECT_EQ(std::count(map.variable_pages.begin(), map.variable_pages.end(), page.page), 0);
      EXPECT_GT(page.entry_length, 8u);
    }
  }
  fs::remove(path);
}

// A file as the writer would write the records and keys of a real sample.
FileSpec SpecLike(const btrfile::FileLayout& layout) {
  FileSpec spec;
  spec.format = layout.family == btrfile::Family::k5x   ? Format::k5x
                : layout.family == btrfile::Family::k60 ? Format::k60
                                                        : Format::k61;
  spec.page_size = layout.page_size;
  spec.record_length = layout.record_length;
  spec.variable = layout.is_variable();
  for (std::size_t i = 0; i < layout.collating_sequences.size(); ++i)
    spec.acs.push_back({"ACS" + std::to_string(i), *layout.collating_sequences[i]});
  for (const btrfile::KeyDefinition& key : layout.keys) {
    btrtest::KeySpec k;
    for (const btrfile::KeySegment& seg : key.segments) {
      const auto acs =
          std::find(layout.collating_sequences.begin(), layout.collating_sequences.end(), seg.acs);
      k.segments.push_back(
          Seg(seg.offset, seg.length, seg.flags, seg.type,
              seg.acs ? static_cast<int>(acs - layout.collating_sequences.begin()) : -1));
      k.segments.back().null_value = seg.null_value;
    }
    spec.keys.push_back(k);
  }
  return spec;
}

// Key k's records in index order, as their places in physical order.
std::vector<std::size_t> PhysicalPlaces(btrfile::OpenFile& file, const btrtest::IndexWalk& walk) {
  std::vector<uint64_t> physical;
  EXPECT_EQ(file.ForEachRecord([&](btrfile::RecordAddress a, std::span<const uint8_t>) {
    physical.push_back(a);
    return true;
  }),
            0);
  std::vector<std::size_t> out;
  for (uint64_t a : walk.addresses)
    out.push_back(static_cast<std::size_t>(std::find(physical.begin(), physical.end(), a) -
                                           physical.begin()));
  return out;
}

// The key definitions' bytes after the root (counts, lengths, capacity, split size, chain
// offset, segment, ACS page, type), one run per segment.
std::vector<Bytes> Definitions(const Bytes& image, const btrfile::FileLayout& layout) {
  std::vector<Bytes> out;
  const bool six = layout.is_6x();
  uint64_t fcr = 0;
  auto u16 = [&](uint64_t at) { return static_cast<uint32_t>(image[at] | image[at + 1] << 8); };
  auto u32 = [&](uint64_t at) { return u16(at) | u16(at + 2) << 16; };
  if (six && u32(layout.page_size + 4) > u32(4)) fcr = layout.page_size;
  uint64_t at = 0x110;
  for (std::size_t k = 0; k < layout.keys.size(); ++k) {
    if (six) at = fcr + u16(fcr + u16(fcr + 0x78) + 2 * k);
    for (std::size_t s = 0; s < layout.keys[k].segments.size(); ++s, at += 30)
      out.emplace_back(image.begin() + static_cast<std::ptrdiff_t>(at + 4),
                       image.begin() + static_cast<std::ptrdiff_t>(at + 30));
  }
  return out;
}

// Every key of every real sample walks clean through the tests' walk; the same records written
// by the writer in the sample's shape get the sample's key definitions byte for byte (past the
// root), its slot length, and indexes of the same depth, entry length, capacity and order.
TEST(WriterLikeSamples, KeyDefinitionsAndIndexesMatchTheRealFiles) {
  const fs::path samples = BTRCHECK_SAMPLES_DIR;
  if (!fs::exists(samples / "MBBSEMU.DAT")) GTEST_SKIP() << "sample folder absent: " << samples;
  const fs::path dir =
      fs::temp_directory_path() / ("btr_writer_like_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const char* name :
       {"MBBSEMU.DAT", "VARIABLE.DAT", "GALTELA.DAT", "WGSMENU2.DAT", "MULTIACS.DAT"}) {
    SCOPED_TRACE(name);
    const std::string real_path = (samples / name).string();
    std::unique_ptr<btrfile::OpenFile> real;
    ASSERT_EQ(btrfile::OpenFile::Open(real_path, real), 0);
    const Bytes real_image = ReadAll(real_path);
    btrtest::IndexWalker real_walker(real_image, *real);

    const std::string ours_path = (dir / name).string();
    std::string error;
    ASSERT_TRUE(btrtest::WriteBtrieveFile(ours_path, SpecLike(real->layout()),
                                          keytest::PhysicalRecords(*real), nullptr, &error))
        << error;
    std::unique_ptr<btrfile::OpenFile> ours;
    ASSERT_EQ(btrfile::OpenFile::Open(ours_path, ours), 0);
    const Bytes ours_image = ReadAll(ours_path);
    btrtest::IndexWalker ours_walker(ours_image, *ours);
    EXPECT_EQ(ours->layout().slot_length, real->layout().slot_length);
    EXPECT_EQ(Definitions(ours_image, ours->layout()), Definitions(real_image, real->layout()));

    for (std::size_t k = 0; k < real->layout().keys.size(); ++k) {
      SCOPED_TRACE("key " + std::to_string(k));
      const btrtest::IndexWalk want = real_walker.Walk(k);
      EXPECT_EQ(want.fault, "");
      EXPECT_TRUE(want.addresses == ExpectedOrder(*real, k));
      const btrtest::IndexWalk got = ours_walker.Walk(k);
      EXPECT_EQ(got.fault, "");
      EXPECT_EQ(got.levels, want.levels);
      EXPECT_EQ(got.entries, want.entries);
      EXPECT_EQ(got.entry_length, want.entry_length);
      EXPECT_EQ(got.capacity, want.capacity);
      EXPECT_EQ(got.split, want.split);
      // 6.x index pages count the records in their usage counter; 5.x samples show other counts.
      if (real->layout().is_6x()) {
        EXPECT_EQ(got.counter, want.counter);
      }
      EXPECT_EQ(PhysicalPlaces(*ours, got), PhysicalPlaces(*real, want));
    }
  }
  fs::remove_all(dir);
}

}  // namespace
