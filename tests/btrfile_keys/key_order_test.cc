// Order building from (address, record) lists: key order, ties, duplicate chains whole and
// broken, null keys and records too short for the key.
#include "btrfile/key_order.h"

#include <gtest/gtest.h>

#include "tests/btrfile_keys/key_bytes.h"

namespace btrfile {
namespace {

using keytest::Bytes;
using keytest::I16;

// One 2-byte integer key at offset 0 with the given flags.
KeyDefinition IntKey(uint16_t flags) {
  KeySegment s;
  s.length = 2;
  s.type = kTypeInteger;
  // Without kKeyExtendedType the type field is ignored and the two bytes compare as a string, so
  // the signed values in these tests would sort wrongly.
  s.flags = static_cast<uint16_t>(kKeyExtendedType | flags);
  KeyDefinition key;
  key.segments = {s};
  return key;
}

struct Rec {
  RecordAddress address;
  int16_t value;
  // Left out of a case's braces, this marks the record as the end of its chain.
  uint32_t next = kNoChainPointer;
};

std::vector<RecordAddress> Build(const KeyDefinition& key, const std::vector<Rec>& recs) {
  KeyOrderBuilder b(key, recs.size());
  // Add returns true for a null key as well; the record is dropped from the order, not refused.
  for (const Rec& r : recs) EXPECT_TRUE(b.Add(r.address, I16(r.value), r.next));
  return b.Finish();
}

TEST(KeyOrderBuilderTest, SortsByKeyAndTiesByPhysicalPosition) {
  const auto order = Build(IntKey(kKeyDuplicates | kKeyRepeatingDuplicates),
                           {{10, 5}, {20, -1}, {30, 5}, {40, 0}, {50, -1}, {60, 300}});
  // Signed order: -1 at 20 and 50, 0 at 40, 5 at 10 and 30, then 300. Read as unsigned, -1 would
  // come last.
  EXPECT_EQ(order, (std::vector<RecordAddress>{20, 50, 40, 10, 30, 60}));
}

TEST(KeyOrderBuilderTest, EmptyAndSingle) {
  EXPECT_TRUE(Build(IntKey(0), {}).empty());
  EXPECT_EQ(Build(IntKey(0), {{7, 1}}), (std::vector<RecordAddress>{7}));
}

struct ChainCase {
  const char* name;
  std::vector<Rec> records;  // every record holds key value 1, but the one at 99 (value 0)
  std::vector<RecordAddress> want;
};

// Test names carry the case name; print that, not the bytes of the case.
inline void PrintTo(const ChainCase& c, std::ostream* os) {
  *os << c.name;
}

class ChainTest : public testing::TestWithParam<ChainCase> {};

TEST_P(ChainTest, DuplicatesFollowAWholeChainElsePhysicalOrder) {
  // The chain counts only if one walk over the next pointers meets each record of the value
  // exactly once; otherwise the whole group falls back to ascending address.
  EXPECT_EQ(Build(IntKey(kKeyDuplicates), GetParam().records), GetParam().want);
}

// In Whole nothing points to 300, so the walk starts there: 300, 100, 200. Cycle has no such
// start, and TwoPointToOne has two, 100 and 200. SplitInTwo holds two separate chains, 100 to 400
// and 200 to 300, so neither covers the value.
INSTANTIATE_TEST_SUITE_P(
    Chains, ChainTest,
    testing::Values(
        // 300 was inserted first, then 100 (a reused slot), then 200.
        ChainCase{"Whole", {{99, 0}, {100, 1, 200}, {200, 1}, {300, 1, 100}}, {99, 300, 100, 200}},
        ChainCase{"AlongPhysical", {{100, 1, 200}, {200, 1, 300}, {300, 1}}, {100, 200, 300}},
        ChainCase{"NoPointers", {{100, 1}, {200, 1}, {300, 1}}, {100, 200, 300}},
        ChainCase{"Cycle", {{100, 1, 200}, {200, 1, 300}, {300, 1, 100}}, {100, 200, 300}},
        ChainCase{"TwoPointToOne", {{100, 1, 300}, {200, 1, 300}, {300, 1}}, {100, 200, 300}},
        ChainCase{"PointsOutsideItsValue", {{99, 0}, {100, 1, 99}, {300, 1, 100}}, {99, 100, 300}},
        ChainCase{"PointsToItself", {{100, 1, 100}, {300, 1}}, {100, 300}},
        ChainCase{"SplitInTwo",
                  {{100, 1, 400}, {200, 1, 300}, {300, 1}, {400, 1}},
                  {100, 200, 300, 400}}),
    [](const testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

TEST(KeyOrderBuilderTest, RepeatingDuplicatesIgnoreTheChain) {
  // These pointers form a whole chain, 300 to 100 to 200, which kKeyDuplicates alone would follow;
  // ascending addresses show it was not used.
  EXPECT_EQ(Build(IntKey(kKeyDuplicates | kKeyRepeatingDuplicates),
                  {{100, 1, 200}, {200, 1}, {300, 1, 100}}),
            (std::vector<RecordAddress>{100, 200, 300}));
  EXPECT_TRUE(KeyOrderBuilder::UsesChain(IntKey(kKeyDuplicates)));
  EXPECT_FALSE(KeyOrderBuilder::UsesChain(IntKey(kKeyDuplicates | kKeyRepeatingDuplicates)));
  EXPECT_FALSE(KeyOrderBuilder::UsesChain(IntKey(0)));
}

TEST(KeyOrderBuilderTest, NullKeysAreLeftOut) {
  KeyDefinition key = IntKey(kKeyNullAll);
  key.segments[0].null_value = 0xFF;
  // A key is null only when all its bytes equal null_value: -1 is FF FF and drops out, while 255
  // (FF 00) and -2 (FE FF) stay.
  EXPECT_EQ(Build(key, {{1, -1}, {2, 4}, {3, -1}, {4, 255}, {5, -2}}),
            (std::vector<RecordAddress>{5, 2, 4}));
}

TEST(KeyOrderBuilderTest, RecordTooShortForTheKeyIsRefused) {
  KeyOrderBuilder b(IntKey(0), 1);
  // The key needs bytes 0 and 1, and the record has only byte 0.
  EXPECT_FALSE(b.Add(1, Bytes{1}));
}

TEST(KeyOrderBuilderTest, ChainPointerIsHighWordFirst) {
  const uint8_t p[4] = {0x06, 0x00, 0x06, 0x06};
  // Each 16-bit word is little-endian: 06 00 gives the high word 0x0006, 06 06 the low word
  // 0x0606. A plain little-endian read would give 0x06060006.
  EXPECT_EQ(DecodeChainPointer(p), 0x00060606u);
}

}  // namespace
}  // namespace btrfile
