// The engine against the real sample files: Stat fields and key segments, record counts,
// and every record in physical order both ways. Skips when the sample folder is absent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "btrfile/file_engine.h"
#include "tests/btrfile/engine_client.h"
#include "tests/support/sample_facts.h"

namespace {

using btrtest::EngineClient;
using btrtest::StatResult;

// Checks the engine against sample files whose contents are known in advance, in a folder set by
// the build. Facts() holds the expected Stat figures, which the first two tests walk file by file;
// the other tests compare record bytes, keys and lengths. Each test opens its files through an
// EngineClient on the fixture's engine, and the record tests collect whole passes with ReadAll.
// After each test the fixture verifies the files' checksums, except on Windows.
const std::string kSamples = BTRCHECK_SAMPLES_DIR;

// The offset counts from 0, while Stat reports positions from 1.
struct SegmentFact {
  uint16_t offset, length, flags;
  uint8_t type;
  uint32_t distinct;
};

// `indexes` counts keys, not segments, so it can be smaller than the segment list. GALTELA.DAT has
// 3 keys in 4 segments: the flag bit 0x0010 in 0x0130 joins the first segment to the one after it.
struct SampleFact {
  const char* name;
  uint16_t page_size, record_length, indexes;
  uint32_t records;
  bool variable;
  std::vector<SegmentFact> segments;
};

const std::vector<SampleFact>& Facts() {
  static const std::vector<SampleFact> facts = {
      {"MBBSEMU.DAT",
       512,
       74,
       4,
       4,
       false,
       {{2, 32, 0x0101, 11, 1},
        {34, 4, 0x0102, 1, 4},
        {38, 32, 0x0103, 11, 4},
        {70, 4, 0x0100, 15, 4}}},
      {"VARIABLE.DAT", 512, 8, 2, 1024, true, {{4, 2, 0x0101, 1, 64}, {6, 2, 0x0100, 1, 1024}}},
      {"GALTELA.DAT",
       4096,
       950,
       3,
       73,
       false,
       {{0, 16, 0x0130, 11, 73},
        {16, 16, 0x0120, 11, 0},
        {0, 16, 0x0121, 11, 2},
        {16, 16, 0x0121, 11, 73}}},
      {"WGSMENU2.DAT", 4096, 448, 1, 46, true, {{0, 17, 0x0122, 11, 46}}},
      {"MULTIACS.DAT",
       4096,
       128,
       3,
       0,
       true,
       {{2, 16, 0x0521, 11, 0},
        {20, 4, 0x0110, 1, 0},
        {24, 8, 0x0100, 2, 0},
        {30, 16, 0x0520, 11, 0}}},
  };
  return facts;
}

// GoogleTest makes a new fixture object for each test, so no open file or position carries over
// from one test to the next through the engine.
class SampleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::is_directory(kSamples)) GTEST_SKIP() << "no sample folder " << kSamples;
  }
  // Whatever a case did, the samples are unchanged byte for byte.
  // (Windows has no sha256sum; the Linux build's run of these cases checks them.)
  void TearDown() override {
#if defined(_WIN32)
    return;
#endif
    // TearDown runs even when SetUp has skipped the test, so the missing folder must be tested for
    // again; otherwise the command below would fail and turn the skip into a failure.
    if (!std::filesystem::is_directory(kSamples)) return;
    // The `cd` happens in the shell that std::system starts, so the test's own working directory
    // stays as it is. The names in SHA256SUMS are resolved from the sample folder.
    const std::string command = "cd '" + kSamples + "' && sha256sum --quiet -c SHA256SUMS";
    EXPECT_EQ(std::system(command.c_str()), 0) << "a sample file changed";
  }
  static std::string PathOf(const char* name) {
    return kSamples + "/" + name;
  }

  // Every record in physical order, forwards or backwards, until the end status.
  static std::vector<std::vector<uint8_t>> ReadAll(EngineClient& client, bool forwards,
                                                   int16_t& end_status) {
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint8_t> record;
    // Starting with a step to the first or last record makes the pass independent of the client's
    // earlier position, so one client can run several passes in a row.
    int16_t status = client.Read(forwards ? btr::kOpStepFirst : btr::kOpStepLast, record);
    while (status == 0) {
      records.push_back(record);
      status = client.Read(forwards ? btr::kOpStepNext : btr::kOpStepPrevious, record);
    }
    // Any non-zero status ends the loop, damage as well as end of file. The caller has to check
    // this value to know that the pass was complete.
    end_status = status;
    return records;
  }

  btrfile::FileEngine engine_;
};

TEST_F(SampleFiles, StatMatchesTheKnownFacts) {
  for (const SampleFact& fact : Facts()) {
    SCOPED_TRACE(fact.name);
    EngineClient client(engine_);
    ASSERT_EQ(client.Open(PathOf(fact.name)), 0);
    StatResult stat;
    ASSERT_EQ(client.Stat(stat), 0);
    EXPECT_EQ(stat.record_length, fact.record_length);
    EXPECT_EQ(stat.page_size, fact.page_size);
    EXPECT_EQ(stat.indexes, fact.indexes);
    EXPECT_EQ(stat.records, fact.records);
    // Bit 0 of the file flags marks variable-length records; the other bits are not compared.
    EXPECT_EQ(stat.file_flags & 1, fact.variable ? 1 : 0);
    // Fatal on a mismatch, because the loop below indexes both lists by the same number.
    ASSERT_EQ(stat.segments.size(), fact.segments.size());
    for (std::size_t i = 0; i < fact.segments.size(); ++i) {
      SCOPED_TRACE(i);
      // A segment at offset 34 must be reported at position 35.
      EXPECT_EQ(stat.segments[i].position, fact.segments[i].offset + 1);
      EXPECT_EQ(stat.segments[i].length, fact.segments[i].length);
      EXPECT_EQ(stat.segments[i].flags, fact.segments[i].flags);
      EXPECT_EQ(stat.segments[i].type, fact.segments[i].type);
      EXPECT_EQ(stat.segments[i].distinct, fact.segments[i].distinct);
      EXPECT_EQ(stat.segments[i].null_value, 0);
    }
    EXPECT_EQ(client.Close(), 0);
  }
}

TEST_F(SampleFiles, EveryRecordBothWaysMatchesTheCount) {
  for (const SampleFact& fact : Facts()) {
    SCOPED_TRACE(fact.name);
    EngineClient client(engine_);
    ASSERT_EQ(client.Open(PathOf(fact.name)), 0);
    int16_t end = 0;
    const auto forwards = ReadAll(client, true, end);
    EXPECT_EQ(end, btr::kStatusEndOfFile);
    const auto backwards = ReadAll(client, false, end);
    EXPECT_EQ(end, btr::kStatusEndOfFile);
    // The counts must agree before the loop pairs the two lists. MULTIACS.DAT has 0 records, so
    // there both passes must end at once with the end-of-file status.
    ASSERT_EQ(forwards.size(), fact.records);
    ASSERT_EQ(backwards.size(), fact.records);
    for (std::size_t i = 0; i < forwards.size(); ++i) {
      // The backward pass is the mirror of the forward one: of 4 records, forward 0 pairs with
      // backward 3, and forward 1 with backward 2.
      EXPECT_EQ(forwards[i], backwards[forwards.size() - 1 - i]) << "record " << i;
      if (!fact.variable) {
        EXPECT_EQ(forwards[i].size(), fact.record_length);
      }
    }
    EXPECT_EQ(client.Close(), 0);
  }
}

TEST_F(SampleFiles, VariableRecordsHoldTheirKnownContents) {
  EngineClient client(engine_);
  ASSERT_EQ(client.Open(PathOf("VARIABLE.DAT")), 0);
  int16_t end = 0;
  const auto records = ReadAll(client, true, end);
  ASSERT_EQ(records.size(), 1024u);
  // Each record is 8 fixed bytes followed by as many variable bytes as its index. Record 300 has
  // 44, 0 (300 % 64), then 44, 1 (300 in little-endian order), then 300 bytes counting up from 0
  // and wrapping after 255, the last being 43: 308 bytes in all.
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::vector<uint8_t> expected = {0xEF, 0xBE, 0xAD, 0xDE};
    expected.push_back(static_cast<uint8_t>(i % 64));
    expected.push_back(0);
    expected.push_back(static_cast<uint8_t>(i));
    expected.push_back(static_cast<uint8_t>(i >> 8));
    for (std::size_t j = 0; j < i; ++j) expected.push_back(static_cast<uint8_t>(j));
    ASSERT_EQ(records[i], expected) << "record " << i;
  }
}

TEST_F(SampleFiles, VariableMenuRecordsComeInTheirKnownOrderAndLengths) {
  const auto& expected = btrtest::Wgsmenu2Records();
  EngineClient client(engine_);
  ASSERT_EQ(client.Open(PathOf("WGSMENU2.DAT")), 0);
  int16_t end = 0;
  const auto records = ReadAll(client, true, end);
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The key is text at the start of the record, and this constructor reads up to the first zero
    // byte, so the padding after the text is not compared.
    const std::string key(reinterpret_cast<const char*>(records[i].data()));
    EXPECT_EQ(key, expected[i].first) << "record " << i;
    EXPECT_EQ(records[i].size(), expected[i].second) << "record " << i;
  }
}

TEST_F(SampleFiles, FixedRecordsHoldTheirKnownText) {
  EngineClient client(engine_);
  ASSERT_EQ(client.Open(PathOf("MBBSEMU.DAT")), 0);
  int16_t end = 0;
  for (const auto& record : ReadAll(client, true, end)) {
    // The text starts at offset 2, where the file's first key segment lies, and is compared up to
    // its zero byte.
    EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + 2), "Sysop");
  }
  EngineClient galtela(engine_);
  ASSERT_EQ(galtela.Open(PathOf("GALTELA.DAT")), 0);
  const auto records = ReadAll(galtela, true, end);
  ASSERT_EQ(records.size(), 73u);
  // Only the first 5 bytes are compared, whatever follows them in the record.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(records[0].data()), 5), "!List");
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_STREQ(reinterpret_cast<const char*>(records[i].data()), "DEFAULT") << i;
  }
  // Offset 16 is the second 16-byte key field, which tells apart records that share "DEFAULT" in
  // the first.
  EXPECT_STREQ(reinterpret_cast<const char*>(records[1].data() + 16), "bearhug");
}

}  // namespace
