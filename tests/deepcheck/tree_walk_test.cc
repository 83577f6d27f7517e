// The walk's own order of integer keys against the comparator's, which the walks of gets by key
// use: the two must agree in sign on every pair of values, or a sound index gets findings of
// entries out of order (or a damaged one none).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "btrfile/key_spec.h"
#include "btrfile/open_file.h"
#include "deepcheck/tree_walk.h"
#include "tests/support/btr_writer.h"
#include "tests/support/damage.h"
#include "tests/support/test_directory.h"

namespace {

int Sign(int v) {
  return (v > 0) - (v < 0);
}

TEST(TreeWalkOrder, IntegerKeysOrderAsTheComparatorDoes) {
  struct Key {
    const char* name;
    uint16_t length;
    uint16_t flags;
    uint8_t type;
  };
  // Each key one segment; the integer kinds the walk compares itself, and neighbours of them
  // that it leaves to the comparator.
  const std::vector<Key> keys = {
      {"signed 2", 2, 0x0100, btrfile::kTypeInteger},
      {"signed 4", 4, 0x0100, btrfile::kTypeInteger},
      {"signed 8", 8, 0x0100, btrfile::kTypeInteger},
      {"unsigned 2", 2, 0x0100, btrfile::kTypeUnsignedBinary},
      {"unsigned 4", 4, 0x0100, btrfile::kTypeUnsignedBinary},
      {"unsigned 8", 8, 0x0100, btrfile::kTypeUnsignedBinary},
      {"signed 4 descending", 4, 0x0140, btrfile::kTypeInteger},
      {"unsigned 8 descending", 8, 0x0140, btrfile::kTypeUnsignedBinary},
      {"autoincrement 4", 4, 0x0100, btrfile::kTypeAutoincrement},
      {"binary 4 without a type", 4, 0x0004, 0},
      {"signed 3", 3, 0x0100, btrfile::kTypeInteger},
      {"float 8", 8, 0x0100, btrfile::kTypeFloat},
      {"string 4", 4, 0x0100, btrfile::kTypeString},
  };
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k60;
  spec.page_size = 4096;
  uint16_t offset = 0;
  for (const Key& k : keys) {
    spec.keys.push_back({{btrdamage::Seg(offset, k.length, k.flags, k.type)}});
    offset = static_cast<uint16_t>(offset + k.length);
  }
  spec.record_length = offset;
  const std::filesystem::path dir = btrtest::FreshTestDirectory("deepcheck");
  const std::string path = (dir / "keys.dbt").string();
  std::string error;
  ASSERT_TRUE(
      btrtest::WriteBtrieveFile(path, spec, {std::vector<uint8_t>(offset, 0)}, nullptr, &error))
      << error;
  std::unique_ptr<btrfile::OpenFile> file;
  ASSERT_EQ(btrfile::OpenFile::Open(path, file), 0);

  // Values of eight bytes, little-endian; a key takes its first bytes.
  const std::vector<uint64_t> values = {0,
                                        1,
                                        2,
                                        0x7F,
                                        0x80,
                                        0xFF,
                                        0x100,
                                        0x7FFF,
                                        0x8000,
                                        0xFFFF,
                                        0x7FFFFFFF,
                                        0x80000000,
                                        0xFFFFFFFF,
                                        0x100000000,
                                        0x7FFFFFFFFFFFFFFF,
                                        0x8000000000000000,
                                        0xFFFFFFFFFFFFFFFE,
                                        0xFFFFFFFFFFFFFFFF,
                                        0x0123456789ABCDEF};
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const deepcheck::TreeWalk walk(*file, k);
    for (uint64_t a : values)
      for (uint64_t b : values) {
        uint8_t x[8], y[8];
        std::memcpy(x, &a, 8);
        std::memcpy(y, &b, 8);
        EXPECT_EQ(Sign(walk.Order(x, y)), Sign(walk.comparator().Compare(x, y)))
            << keys[k].name << ": " << std::hex << a << " against " << b;
      }
  }
  file.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
