// Each damage knob of the test-file writer's indexes, read by our engine: the pass by the
// damaged key reads the records before the damage, in the sound file's order, and answers 2 at
// the get that needs the damaged part (where the write report says); a new pass starts again,
// a pass from the other end fails too, and the other key and the physical order read as in the
// sound file.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "btrfile/key_spec.h"
#include "tests/btrfile_keys/key_reader.h"
#include "tests/support/btr_writer.h"

namespace btrfile {
namespace {

using btrtest::Format;
using btrtest::IndexFault;
using keytest::KeyRead;
using keytest::ReadByKey;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kRecords = 600;

// A unique id in an order unrelated to the physical one (key 0, six entries a page: a tree of
// four levels), and a zstring of seven values (key 1, linked duplicates, one leaf).
btrtest::FileSpec Spec(Format format) {
  btrtest::FileSpec spec;
  spec.format = format;
  spec.page_size = 1024;
  spec.record_length = 24;
  spec.index_page_entries = 6;
  btrtest::SegmentSpec id, name;
  id.offset = 0, id.length = 4, id.flags = kKeyExtendedType, id.type = kTypeInteger;
  name.offset = 4, name.length = 12, name.type = kTypeZstring;
  name.flags = kKeyExtendedType | kKeyDuplicates;
  spec.keys = {{{id}}, {{name}}};
  return spec;
}

std::vector<Bytes> Records() {
  std::vector<Bytes> records;
  for (uint64_t i = 0; i < kRecords; ++i) {
    Bytes r(24, 'x');
    const auto id = static_cast<int32_t>(i * 7919 % (2 * kRecords + 1));
    std::memcpy(r.data(), &id, 4);
    std::fill(r.begin() + 4, r.begin() + 16, 0);
    const std::string name = "name" + std::to_string(i % 7);
    std::memcpy(r.data() + 4, name.data(), name.size());
    records.push_back(r);
  }
  return records;
}

struct KnobCase {
  const char* name;
  IndexFault fault;
  std::size_t key;
  uint64_t entry;
};

inline void PrintTo(const KnobCase& c, std::ostream* os) {
  *os << c.name;
}

class IndexKnobTest : public testing::TestWithParam<KnobCase> {};

TEST_P(IndexKnobTest, DamagedKeyStopsWhereTheReportSays) {
  const KnobCase& c = GetParam();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("btrcheck-knob-" + std::to_string(::getpid()) + "-" + c.name);
  std::filesystem::create_directories(dir);
  const std::vector<Bytes> records = Records();
  for (Format format : {Format::k5x, Format::k60}) {
    SCOPED_TRACE(format == Format::k5x ? "5.x" : "6.0");
    btrtest::FileSpec spec = Spec(format);
    const std::string sound_path = (dir / "sound.dat").string();
    ASSERT_TRUE(btrtest::WriteBtrieveFile(sound_path, spec, records));
    spec.damage.index = btrtest::IndexDamage{c.fault, c.key, c.entry};
    const std::string path = (dir / "damaged.dat").string();
    btrtest::WriteReport report;
    std::string error;
    ASSERT_TRUE(btrtest::WriteBtrieveFile(path, spec, records, &report, &error)) << error;
    ASSERT_TRUE(report.index_damage.has_value());
    std::unique_ptr<OpenFile> sound, file;
    ASSERT_EQ(OpenFile::Open(sound_path, sound), 0);
    ASSERT_EQ(OpenFile::Open(path, file), 0);
    const KeyRead want = ReadByKey(*sound, static_cast<int>(c.key));
    ASSERT_EQ(want.end_status, btr::kStatusEndOfFile);

    const int key = static_cast<int>(c.key);
    for (int pass = 0; pass < 2; ++pass) {
      const KeyRead forward = ReadByKey(*file, key);
      EXPECT_EQ(forward.end_status, btr::kStatusIoError);
      // A page is checked whole when the walk enters it, an entry or record when it gets there.
      EXPECT_GE(forward.records.size(), report.index_damage->from);
      EXPECT_LE(forward.records.size(), report.index_damage->at);
      // Entries swapped out of order give one record of the pair before the order breaks.
      const std::size_t same = c.fault == IndexFault::kOutOfOrder
                                   ? std::min<std::size_t>(c.entry, forward.records.size())
                                   : forward.records.size();
      EXPECT_TRUE(std::equal(forward.records.begin(), forward.records.begin() + same,
                             want.records.begin()));
    }
    const KeyRead backward = ReadByKey(*file, key, /*backward=*/true);
    EXPECT_EQ(backward.end_status, btr::kStatusIoError);
    EXPECT_LT(backward.records.size(), want.records.size());

    const int other = 1 - key;
    EXPECT_EQ(ReadByKey(*file, other).records, ReadByKey(*sound, other).records);
    EXPECT_EQ(keytest::PhysicalRecords(*file), keytest::PhysicalRecords(*sound));
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, IndexKnobTest,
    testing::Values(KnobCase{"ChildOutside", IndexFault::kChildOutside, 0, 200},
                    KnobCase{"ChildNotIndex", IndexFault::kChildNotIndex, 0, 200},
                    KnobCase{"RootOutside", IndexFault::kChildOutside, 1, 4},
                    KnobCase{"EntryCount", IndexFault::kEntryCount, 0, 200},
                    KnobCase{"RootEntryCount", IndexFault::kEntryCount, 1, 4},
                    KnobCase{"OutOfOrder", IndexFault::kOutOfOrder, 0, 200},
                    KnobCase{"OutOfOrderAcrossPages", IndexFault::kOutOfOrder, 0, 299},
                    KnobCase{"RecordPointer", IndexFault::kRecordPointer, 0, 200},
                    KnobCase{"ChainHeadPointer", IndexFault::kRecordPointer, 1, 5},
                    KnobCase{"ChainLeavesKey", IndexFault::kChainLeavesKey, 1, 3},
                    KnobCase{"ChainLoops", IndexFault::kChainLoops, 1, 3}),
    [](const testing::TestParamInfo<KnobCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace btrfile
