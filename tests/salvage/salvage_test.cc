// Salvage of written files of both families, sound and damaged, and of the real samples: what
// the sequential file holds, read back, and what the lost list tells.
#include "salvage/salvage_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "btrfile/open_file.h"
#include "salvage/output_file.h"
#include "salvage/sequential_writer.h"
#include "tests/salvage/sequential_reader.h"
#include "tests/support/btr_writer.h"
#include "tests/support/sample_facts.h"
#include "tests/support/test_directory.h"

namespace {

namespace fs = std::filesystem;
using btrtest::Format;
using salvagetest::FileBytes;
using salvagetest::ParseSequential;
using salvagetest::Record;

constexpr uint16_t kPageSize = 1024;
constexpr uint16_t kFixed = 40;
constexpr std::size_t kRecords = 300;
constexpr uint64_t kMiddlePage = 5;

// Record i: key 0 a unique integer i at 0, key 1 an integer with duplicates (i % 7) at 4, then
// bytes that hold CR, LF and 0x1A; variable-length files add a variable part of up to 1499
// bytes (longer than a page: chained fragments), line ends and 0x1A among them too.
Record MakeRecord(uint64_t i, bool variable) {
  Record r(kFixed);
  for (std::size_t j = 0; j < 4; ++j) r[j] = static_cast<uint8_t>(i >> (8 * j));
  r[4] = static_cast<uint8_t>(i % 7), r[5] = 0;
  for (std::size_t j = 6; j < kFixed; ++j) r[j] = static_cast<uint8_t>(i * 31 + j * 5 + 1);
  r[10] = '\r', r[11] = '\n', r[12] = 0x1A, r[13] = '\n';
  if (variable) {
    const std::size_t extra = i * 37 % 1500;
    for (std::size_t j = 0; j < extra; ++j)
      r.push_back(j % 50 == 0 ? '\r' : j % 50 == 1 ? '\n' : j % 50 == 2 ? 0x1A : uint8_t(i + j));
  }
  return r;
}

struct Shape {
  const char* name;
  Format format;
  bool variable;
};

void PrintTo(const Shape& s, std::ostream* os) {
  *os << s.name;
}

const Shape kShapes[] = {
    {"Fixed5x", Format::k5x, false},
    {"Variable5x", Format::k5x, true},
    {"Fixed60", Format::k60, false},
    {"Variable61", Format::k61, true},
};

struct Salvaged {
  salvage::FileResult result;
  std::vector<Record> records;
  std::string lost;
};

class SalvageWritten : public ::testing::TestWithParam<Shape> {
 protected:
  void SetUp() override {
    dir_ = btrtest::FreshTestDirectory("salvage-test");
    fs::create_directory(dir_ / "out");
    for (std::size_t i = 0; i < kRecords; ++i)
      records_.push_back(MakeRecord(i, GetParam().variable));
  }
  void TearDown() override { fs::remove_all(dir_); }

  btrtest::FileSpec Spec() const {
    btrtest::FileSpec spec;
    spec.format = GetParam().format;
    spec.page_size = kPageSize;
    spec.record_length = kFixed;
    spec.variable = GetParam().variable;
    spec.keys = {{{{0, 4, 0x0100, 1}}}, {{{4, 2, 0x0101, 1}}}};
    return spec;
  }
  std::string Write(const btrtest::FileSpec& spec) {
    const std::string path = (dir_ / "f.dat").string();
    std::string error;
    EXPECT_TRUE(btrtest::WriteBtrieveFile(path, spec, records_, &report_, &error)) << error;
    return path;
  }
  Salvaged Salvage(const std::string& path) {
    Salvaged s;
    const std::string out = (dir_ / "out").string();
    s.result = salvage::SalvageFile(path, out, "f.dat", path);
    EXPECT_EQ(s.result.error, "");
    std::string why;
    const auto parsed = ParseSequential(FileBytes(salvage::SequentialPath(out, "f.dat")), &why);
    EXPECT_TRUE(parsed.has_value()) << why;
    if (parsed) s.records = *parsed;
    s.lost = FileBytes(salvage::LostListPath(out, "f.dat"));
    return s;
  }
  // Records [first, end) of the middle data page, in physical order.
  std::pair<std::size_t, std::size_t> MiddlePage() const {
    return {report_.first_record_of_data_page.at(kMiddlePage),
            report_.first_record_of_data_page.at(kMiddlePage + 1)};
  }
  // Breaks the middle data page's header; with `wipe` its slots too.
  void BreakMiddlePage(const std::string& path, bool wipe) {
    std::string bytes = FileBytes(path);
    bool found = false;
    for (std::size_t at = 0; at + kPageSize <= bytes.size(); at += kPageSize) {
      if (bytes.compare(at, 4, "\xEE\xEE\xEE\xEE") != 0) continue;
      found = true;
      if (wipe) std::fill(bytes.begin() + at + 4, bytes.begin() + at + kPageSize, '\xEE');
    }
    ASSERT_TRUE(found);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  fs::path dir_;
  std::vector<Record> records_;
  btrtest::WriteReport report_;
};

TEST_P(SalvageWritten, SoundFileGivesEveryRecordInPhysicalOrder) {
  const Salvaged s = Salvage(Write(Spec()));
  // The records hold line ends and the end byte: only the lengths delimit them.
  ASSERT_NE(std::search(records_[3].begin(), records_[3].end(), "\r\n\x1A", "\r\n\x1A" + 3),
            records_[3].end());
  EXPECT_TRUE(s.records == records_);
  EXPECT_EQ(s.result.written, kRecords);
  EXPECT_EQ(s.result.expected, kRecords);
  EXPECT_EQ(s.result.lost, 0u);
  EXPECT_NE(s.lost.find("Summary: 300 of 300 records salvaged, 0 missing; 0 records and 0 data "
                        "pages that could not be read."),
            std::string::npos)
      << s.lost;
}

TEST_P(SalvageWritten, DamagedDataPageLosesOnlyItsRecords) {
  btrtest::FileSpec spec = Spec();
  spec.damage.break_data_page = kMiddlePage;
  const std::string path = Write(spec);
  BreakMiddlePage(path, true);
  const Salvaged s = Salvage(path);
  const auto [first, end] = MiddlePage();
  std::vector<Record> expected = records_;
  expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(first),
                 expected.begin() + static_cast<std::ptrdiff_t>(end));
  EXPECT_TRUE(s.records == expected);
  EXPECT_EQ(s.result.written, kRecords - (end - first));
  EXPECT_EQ(s.result.missing, end - first);
  // The page with the records it would hold; each record the indexes lead to there, once.
  EXPECT_NE(s.lost.find("cannot be read (status 2): its records are lost unless an index leads "
                        "to them; in physical order they are records " +
                        std::to_string(first + 1) + " to "),
            std::string::npos)
      << s.lost;
  EXPECT_EQ(s.result.lost, end - first) << s.lost;
}

TEST_P(SalvageWritten, DamagedPageHeaderIsSalvagedThroughTheIndex) {
  btrtest::FileSpec spec = Spec();
  spec.damage.break_data_page = kMiddlePage;
  const Salvaged s = Salvage(Write(spec));
  const auto [first, end] = MiddlePage();
  // Physical order without the page, then its records in key 0's order (that of the records).
  std::vector<Record> expected(records_.begin(),
                               records_.begin() + static_cast<std::ptrdiff_t>(first));
  expected.insert(expected.end(), records_.begin() + static_cast<std::ptrdiff_t>(end),
                  records_.end());
  expected.insert(expected.end(), records_.begin() + static_cast<std::ptrdiff_t>(first),
                  records_.begin() + static_cast<std::ptrdiff_t>(end));
  EXPECT_TRUE(s.records == expected);
  EXPECT_EQ(s.result.written, kRecords);
  EXPECT_EQ(s.result.lost, 0u);
  EXPECT_NE(s.lost.find("(" + std::to_string(kRecords - (end - first)) + " in physical order, " +
                        std::to_string(end - first) + " only through an index)"),
            std::string::npos)
      << s.lost;
}

// A key with duplicates only: each chain runs through a lost page. Its members past the break
// are read back from the chain's last record, and taken in the chain's order.
TEST_P(SalvageWritten, BrokenDuplicateChainIsFollowedBackFromItsEnd) {
  btrtest::FileSpec spec = Spec();
  spec.keys.erase(spec.keys.begin());
  spec.damage.break_data_page = kMiddlePage;
  const std::string path = Write(spec);
  BreakMiddlePage(path, true);
  // A later page with its header broken: only the chains lead to its records.
  const std::size_t later = report_.first_record_of_data_page.at(kMiddlePage + 3);
  const std::size_t later_end = report_.first_record_of_data_page.at(kMiddlePage + 4);
  std::string bytes = FileBytes(path);
  const std::size_t at =
      bytes.find(std::string(records_[later].begin(), records_[later].begin() + kFixed));
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at - at % kPageSize, 4, "\xDD\xDD\xDD\xDD");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

  const Salvaged s = Salvage(path);
  const auto [first, end] = MiddlePage();
  std::vector<Record> expected;
  for (std::size_t i = 0; i < kRecords; ++i)
    if ((i < first || i >= end) && (i < later || i >= later_end)) expected.push_back(records_[i]);
  // The later page's records by the key's value, each chain in physical order.
  for (std::size_t value = 0; value < 7; ++value)
    for (std::size_t i = later; i < later_end; ++i)
      if (i % 7 == value) expected.push_back(records_[i]);
  EXPECT_TRUE(s.records == expected) << s.lost;
  EXPECT_EQ(s.result.missing, end - first) << s.lost;
  EXPECT_NE(s.lost.find("The duplicate chain of key 0 breaks at "), std::string::npos) << s.lost;
}

INSTANTIATE_TEST_SUITE_P(Shapes, SalvageWritten, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

class SalvageVariable : public SalvageWritten {};

TEST_P(SalvageVariable, BrokenFragmentChainIsLostNotTruncated) {
  constexpr uint64_t kBroken = 101;  // a variable part of 1237 bytes, over two fragments
  btrtest::FileSpec spec = Spec();
  spec.damage.fragment_outside = kBroken;
  const Salvaged s = Salvage(Write(spec));
  std::vector<Record> expected = records_;
  expected.erase(expected.begin() + kBroken);
  EXPECT_TRUE(s.records == expected);
  EXPECT_EQ(s.result.lost, 1u);
  EXPECT_NE(
      s.lost.find("Record " + std::to_string(kBroken + 1) + " in physical order, at address "),
      std::string::npos)
      << s.lost;
  // The indexes lead to it as well: it is reported once.
  EXPECT_EQ(s.lost.find("leads to a record"), std::string::npos) << s.lost;
}

INSTANTIATE_TEST_SUITE_P(Shapes, SalvageVariable, ::testing::Values(kShapes[1], kShapes[3]),
                         [](const auto& info) { return std::string(info.param.name); });

class SalvageFiveX : public SalvageWritten {};

// A 5.x file the engine left in the middle of a change opens for no check, but is salvaged.
TEST_P(SalvageFiveX, FileNeedingRecoveryIsSalvaged) {
  const std::string path = Write(Spec());
  std::string bytes = FileBytes(path);
  bytes.replace(0x22, 2, "\xFF\xFF");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  std::unique_ptr<btrfile::OpenFile> file;
  ASSERT_EQ(btrfile::OpenFile::Open(path, file), 2);
  const Salvaged s = Salvage(path);
  EXPECT_TRUE(s.records == records_);
  EXPECT_NE(s.lost.find("left in the middle of a change"), std::string::npos) << s.lost;
}

// A duplicate chain that comes back to a member it met: the walk takes no member twice and
// reads the rest of the chain back from its last record.
TEST_P(SalvageFiveX, LoopingDuplicateChainEnds) {
  btrtest::FileSpec spec = Spec();
  spec.keys.erase(spec.keys.begin());
  spec.damage.break_data_page = kMiddlePage;  // so that the chains are followed at all
  const std::string path = Write(spec);
  BreakMiddlePage(path, true);
  std::unique_ptr<btrfile::OpenFile> file;
  ASSERT_EQ(btrfile::OpenFile::Open(path, file), 0);
  const uint16_t chain = file->layout().keys[0].duplicate_pointer_offset;
  file.reset();
  // 5.x: a record's address is its slot's file offset. Record 14 leads back to record 7.
  std::string bytes = FileBytes(path);
  const auto slot_of = [&](std::size_t i) {
    return bytes.find(std::string(records_[i].begin(), records_[i].begin() + kFixed));
  };
  const std::size_t from = slot_of(14), to = slot_of(7);
  ASSERT_NE(from, std::string::npos);
  const std::string back = {char(to >> 16 & 0xFF), char(to >> 24), char(to & 0xFF),
                            char(to >> 8 & 0xFF)};
  bytes.replace(from + chain + 4, 4, back);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

  const Salvaged s = Salvage(path);
  const auto [first, end] = MiddlePage();
  EXPECT_EQ(s.result.written, kRecords - (end - first)) << s.lost;
  EXPECT_NE(s.lost.find("The duplicate chain of key 0 breaks at address " + std::to_string(to)),
            std::string::npos)
      << s.lost;
}

INSTANTIATE_TEST_SUITE_P(Shapes, SalvageFiveX, ::testing::Values(kShapes[0], kShapes[1]),
                         [](const auto& info) { return std::string(info.param.name); });

// The format byte for byte, so that the reader above cannot share a fault with the writer.
TEST(SequentialFormat, LengthCommaBytesCrLfAndTheEndByte) {
  const fs::path dir = btrtest::FreshTestDirectory("salvage-test");
  const std::string path = (dir / "x.seq").string();
  {
    salvage::OutputFile out;
    ASSERT_TRUE(out.Create(path, 0644)) << out.error();
    salvage::SequentialWriter writer(out);
    for (const std::string& r : {std::string(), std::string("a"), std::string("\r\n"),
                                 std::string("\x1A"), std::string("twelve bytes")})
      writer.Record(std::span(reinterpret_cast<const uint8_t*>(r.data()), r.size()));
    writer.Finish();
    // Nothing under the final name until it is complete.
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(out.Complete() && out.Publish()) << out.error();
  }
  EXPECT_EQ(FileBytes(path),
            std::string("0,\r\n1,a\r\n2,\r\n\r\n1,\x1A\r\n12,twelve bytes\r\n\x1A"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

// The real samples: every record, as FACTS.md counts them.
TEST(SalvageSamples, EveryRecordOfEverySample) {
  const std::string samples = BTRCHECK_SAMPLES_DIR;
  if (!fs::exists(samples + "/FACTS.md")) GTEST_SKIP() << "no sample files at " << samples;
  const fs::path out = btrtest::FreshTestDirectory("salvage-test");
  const struct {
    const char* name;
    uint64_t records;
  } kSamples[] = {{"MBBSEMU.DAT", 4},
                  {"VARIABLE.DAT", 1024},
                  {"GALTELA.DAT", 73},
                  {"WGSMENU2.DAT", 46},
                  {"MULTIACS.DAT", 0}};
  for (const auto& sample : kSamples) {
    SCOPED_TRACE(sample.name);
    const salvage::FileResult result =
        salvage::SalvageFile(samples + "/" + sample.name, out.string(), sample.name, sample.name);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.expected, sample.records);
    EXPECT_EQ(result.written, sample.records);
    const auto records =
        ParseSequential(FileBytes(salvage::SequentialPath(out.string(), sample.name)));
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), sample.records);
    if (std::string(sample.name) == "VARIABLE.DAT") {
      // Record i: 0xDEADBEEF, i mod 64, i, then i bytes counting up.
      for (std::size_t i = 0; i < records->size(); ++i) {
        const Record& r = (*records)[i];
        ASSERT_EQ(r.size(), 8 + i);
        EXPECT_EQ(r[0] | r[1] << 8 | r[2] << 16 | uint32_t{r[3]} << 24, 0xDEADBEEFu);
        EXPECT_EQ(r[4] | r[5] << 8, i % 64);
        EXPECT_EQ(r[6] | r[7] << 8, i);
        for (std::size_t j = 0; j < i; ++j) ASSERT_EQ(r[8 + j], j % 256) << i;
      }
    }
    if (std::string(sample.name) == "WGSMENU2.DAT") {
      const auto& facts = btrtest::Wgsmenu2Records();
      for (std::size_t i = 0; i < records->size(); ++i) {
        EXPECT_EQ((*records)[i].size(), facts[i].second);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>((*records)[i].data())), facts[i].first);
      }
    }
  }
  fs::remove_all(out);
}

}  // namespace
