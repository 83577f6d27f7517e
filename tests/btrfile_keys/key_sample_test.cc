// Get operations on the real sample files: every key gives every record once, in the order the
// file's own engine kept (known from the files' facts), and backwards the same in reverse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "tests/btrfile_keys/key_reader.h"
#include "tests/support/sample_facts.h"

namespace btrfile {
namespace {

using keytest::KeyRead;
using keytest::ReadByKey;
using Record = std::vector<uint8_t>;

std::unique_ptr<OpenFile> OpenSample(const char* name) {
  const std::string path = std::string(BTRCHECK_SAMPLES_DIR) + "/" + name;
  std::unique_ptr<OpenFile> file;
  if (!std::filesystem::exists(path)) return file;
  EXPECT_EQ(OpenFile::Open(path, file), 0) << path;
  return file;
}

#define OPEN_SAMPLE_OR_SKIP(var, name)                                \
  std::unique_ptr<OpenFile> var = OpenSample(name);                   \
  if (!var) {                                                         \
    if (HasFailure()) return;                                         \
    GTEST_SKIP() << "sample folder absent: " << BTRCHECK_SAMPLES_DIR; \
  }

std::string Zstring(const Record& r, std::size_t offset, std::size_t length) {
  const char* p = reinterpret_cast<const char*>(r.data() + offset);
  return std::string(p, strnlen(p, length));
}

int32_t Int32At(const Record& r, std::size_t offset) {
  int32_t v;
  std::memcpy(&v, r.data() + offset, 4);
  return v;
}

int16_t Int16At(const Record& r, std::size_t offset) {
  int16_t v;
  std::memcpy(&v, r.data() + offset, 2);
  return v;
}

// Reads by `key` both ways; checks that the two passes hold every record of the file once and
// are each other's reverse. Returns the forward pass.
KeyRead ReadBothWays(OpenFile& file, int key) {
  KeyRead fwd = ReadByKey(file, key);
  KeyRead back = ReadByKey(file, key, true);
  EXPECT_EQ(fwd.end_status, btr::kStatusEndOfFile);
  EXPECT_EQ(back.end_status, btr::kStatusEndOfFile);
  std::reverse(back.records.begin(), back.records.end());
  EXPECT_EQ(fwd.records, back.records) << "key " << key;
  auto physical = keytest::PhysicalRecords(file);
  auto sorted = fwd.records;
  std::sort(physical.begin(), physical.end());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, physical) << "key " << key << " does not give every record once";
  return fwd;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// GALTELA: zstring keys through its ACS GALCAPS, which folds a-z onto A-Z; key 0 has two
// segments, keys 1 and 2 keep duplicates in chains.
TEST(KeySampleTest, GaltelaByItsThreeKeys) {
  OPEN_SAMPLE_OR_SKIP(file, "GALTELA.DAT");
  const KeyRead k0 = ReadBothWays(*file, 0);
  const KeyRead k1 = ReadBothWays(*file, 1);
  const KeyRead k2 = ReadBothWays(*file, 2);
  ASSERT_EQ(k0.records.size(), 73u);
  ASSERT_EQ(k1.records.size(), 73u);
  ASSERT_EQ(k2.records.size(), 73u);

  // Key 1: "!List" sorts before "DEFAULT"; the 72 duplicates follow in physical order, which
  // is also the order of their chain in this file.
  EXPECT_EQ(Zstring(k1.records[0], 0, 16), "!List");
  const auto physical = keytest::PhysicalRecords(*file);
  EXPECT_TRUE(std::equal(k1.records.begin() + 1, k1.records.end(), physical.begin() + 1));
  std::set<std::string> distinct;
  for (const Record& r : k1.records) distinct.insert(Zstring(r, 0, 16));
  EXPECT_EQ(distinct.size(), 2u);

  // Key 2 by the word at offset 16, case folded: "!List" holds DEFAULT there, so it comes
  // between "dance" and "demand", not first as in byte order.
  for (std::size_t i = 1; i < k2.records.size(); ++i)
    EXPECT_LT(Upper(Zstring(k2.records[i - 1], 16, 16)), Upper(Zstring(k2.records[i], 16, 16)));
  EXPECT_EQ(Zstring(k2.records[0], 16, 16), "bearhug");

  // Key 0: first segment, then second.
  EXPECT_EQ(Zstring(k0.records[0], 0, 16), "!List");
  for (std::size_t i = 2; i < k0.records.size(); ++i)
    EXPECT_LT(Upper(Zstring(k0.records[i - 1], 16, 16)), Upper(Zstring(k0.records[i], 16, 16)));

  // The key buffer holds the key value of the record returned: both segments of key 0.
  EXPECT_EQ(0, std::memcmp(k0.keys[5].data(), k0.records[5].data(), 32));
  EXPECT_EQ(0, std::memcmp(k2.keys[5].data(), k2.records[5].data() + 16, 16));
}

TEST(KeySampleTest, Wgsmenu2ByKeyZero) {
  OPEN_SAMPLE_OR_SKIP(file, "WGSMENU2.DAT");
  const auto& want = btrtest::Wgsmenu2Records();
  const KeyRead k0 = ReadBothWays(*file, 0);
  ASSERT_EQ(k0.records.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(Zstring(k0.records[i], 0, 17), want[i].first) << i;
    EXPECT_EQ(k0.records[i].size(), want[i].second) << want[i].first;
  }
}

// VARIABLE: record i holds i mod 64 at offset 4 (key 0, duplicates) and i at offset 6 (key 1);
// it is 8 + i bytes long.
TEST(KeySampleTest, VariableByBothKeys) {
  OPEN_SAMPLE_OR_SKIP(file, "VARIABLE.DAT");
  const KeyRead k0 = ReadBothWays(*file, 0);
  ASSERT_EQ(k0.records.size(), 1024u);
  for (int v = 0, n = 0; v < 64; ++v)
    for (int j = 0; j < 16; ++j, ++n) {
      const int i = v + 64 * j;  // duplicates in the order they were added
      ASSERT_EQ(Int16At(k0.records[n], 4), v) << n;
      ASSERT_EQ(Int16At(k0.records[n], 6), i) << n;
      ASSERT_EQ(k0.records[n].size(), 8u + i) << n;
    }
  const KeyRead k1 = ReadBothWays(*file, 1);
  ASSERT_EQ(k1.records.size(), 1024u);
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(Int16At(k1.records[i], 6), i);
    ASSERT_EQ(k1.records[i].size(), 8u + i);
    for (int j = 0; j < i; ++j) ASSERT_EQ(k1.records[i][8 + j], j % 256);
  }
}

// MBBSEMU: key 1 is a signed integer that holds one negative value, key 3 an autoincrement,
// keys 0 and 2 zstrings with duplicates; all four records hold "Sysop" in key 0.
TEST(KeySampleTest, MbbsemuByAllFourKeys) {
  OPEN_SAMPLE_OR_SKIP(file, "MBBSEMU.DAT");
  const KeyRead k0 = ReadBothWays(*file, 0);
  const KeyRead k1 = ReadBothWays(*file, 1);
  const KeyRead k2 = ReadBothWays(*file, 2);
  const KeyRead k3 = ReadBothWays(*file, 3);
  ASSERT_EQ(k0.records.size(), 4u);
  ASSERT_EQ(k1.records.size(), 4u);
  ASSERT_EQ(k2.records.size(), 4u);
  ASSERT_EQ(k3.records.size(), 4u);
  std::vector<int32_t> ids, ints;
  std::vector<std::string> texts;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Zstring(k0.records[i], 2, 32), "Sysop");
    EXPECT_EQ(Int32At(k0.records[i], 70), i + 1);  // duplicates of key 0 in chain order
    ids.push_back(Int32At(k3.records[i], 70));
    ints.push_back(Int32At(k1.records[i], 34));
    texts.push_back(Zstring(k2.records[i], 38, 32));
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(ints, (std::vector<int32_t>{-615634567, 3444, 7776, 1052234073}));
  EXPECT_EQ(texts, (std::vector<std::string>{"3444", "7776", "StringValue", "stringValue"}));
}

TEST(KeySampleTest, MultiacsIsEmptyByEveryKey) {
  OPEN_SAMPLE_OR_SKIP(file, "MULTIACS.DAT");
  for (int key = 0; key < 3; ++key) {
    EXPECT_EQ(ReadByKey(*file, key).records.size(), 0u);
    EXPECT_EQ(ReadByKey(*file, key, true).end_status, btr::kStatusEndOfFile);
  }
}

}  // namespace
}  // namespace btrfile
