// Key-field discovery from STAT buffers: distinct offsets, segments, the end of the list, the
// type names and which types are checked.
#include "engine/key_fields.h"

#include <gtest/gtest.h>

#include "platform/cp1251.h"
#include "tests/btrieve/scripted_engine.h"

namespace {

using btrtest::MakeStat;
using btrtest::SetKeySegment;

// Each discovery test builds a STAT image with MakeStat and SetKeySegment, and Discover runs
// engine::BuildKeyFields on it and turns the filled slots into Entry values that compare and print
// as a whole. The last test fills a KeyFieldTable by hand instead, so the report lines are checked
// apart from discovery.
struct Entry {
  uint16_t offset, length;
  std::string type;
  uint8_t check;
  bool operator==(const Entry&) const = default;
};

// The check flag is cast to int because a uint8_t would be streamed as a character, unreadable in
// a failure message.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "{" << e.offset << "," << e.length << "," << e.type << "," << int(e.check) << "}";
}

std::vector<Entry> Discover(const btrtest::StatImage& stat,
                            const engine::CheckSettings& settings = {}) {
  auto table = std::make_unique<engine::KeyFieldTable>();
  // A start value other than 0 shows that BuildKeyFields sets the count itself, even when there
  // are no indexes.
  uint16_t count = 77;
  engine::BuildKeyFields(stat, settings, *table, count);
  std::vector<Entry> entries;
  for (std::size_t j = 0; j < count; ++j)
    entries.push_back({table->Offset[j], table->Length[j], std::string(table->TypeName[j].view()),
                       table->Check[j]});
  // Slots from the count up to the capacity must stay blank; the OR of the three numbers is 0 only
  // if each of them is.
  for (std::size_t j = count; j < engine::kKeyFieldCapacity; ++j) {
    EXPECT_TRUE(table->TypeName[j].view().empty());
    EXPECT_EQ(table->Offset[j] | table->Length[j] | table->Check[j], 0);
  }
  return entries;
}

TEST(KeyFields, DistinctOffsetsInTheOrderTheyFirstOccur) {
  auto stat = MakeStat(100, 3, 0);
  SetKeySegment(stat, 0, 1, 4, 0, 1);     // key 0: integer
  SetKeySegment(stat, 1, 1, 10, 0, 0);    // key 1: string on the same position: dropped
  // Flag 0x10 says that another segment of the same key follows, so the last segment of key 2 is
  // set without it.
  SetKeySegment(stat, 2, 5, 4, 0x10, 3);  // key 2: three segments
  SetKeySegment(stat, 3, 9, 4, 0x10, 4);
  SetKeySegment(stat, 4, 13, 8, 0, 2);
  // Positions count from 1 and offsets from 0, so position 5 becomes offset 4. Offset 0 keeps the
  // length and type of key 0, the first to use it, not the string of length 10.
  EXPECT_EQ(Discover(stat),
            (std::vector<Entry>{
                {0, 4, "integer", 0}, {4, 4, "date", 1}, {8, 4, "time", 1}, {12, 8, "float", 1}}));
}

TEST(KeyFields, WhereTheListEnds) {
  // The list ends at whichever comes first: the index count, a segment of length 0 or the 119th
  // segment. In the third case the length 4 after the 0 must not be reached.
  struct Case {
    const char* what;
    uint16_t indexes;
    std::vector<uint16_t> lengths;  // one non-segmented key per length, positions 1, 11, 21...
    std::size_t entries;
  } cases[] = {
      {"no indexes", 0, {4, 4}, 0},
      {"the index count stops it", 2, {4, 4, 4}, 2},
      {"a length of 0 stops it", 5, {4, 0, 4}, 1},
      {"an index count of 65535 reads at most 119", 65535, std::vector<uint16_t>(119, 2), 119},
  };
  for (const Case& c : cases) {
    auto stat = MakeStat(2000, c.indexes, 0);
    // Steps of 10 keep the positions distinct, so no entry is dropped as a repeat and the result
    // counts the segments read.
    for (std::size_t i = 0; i < c.lengths.size(); ++i)
      SetKeySegment(stat, i, static_cast<uint16_t>(1 + 10 * i), c.lengths[i], 0, 0);
    EXPECT_EQ(Discover(stat).size(), c.entries) << c.what;
  }
}

// Three segments make up the first key and the fourth is the second key, so an index count of 2
// yields 4 entries. Counting every segment as a key would stop after 2.
TEST(KeyFields, SegmentedKeyAdvancesTheKeyCounterOnce) {
  auto stat = MakeStat(100, 2, 0);
  SetKeySegment(stat, 0, 1, 4, 0x10, 0);
  SetKeySegment(stat, 1, 5, 4, 0x10, 0);
  SetKeySegment(stat, 2, 9, 4, 0, 0);
  SetKeySegment(stat, 3, 13, 2, 0, 1);  // the second key
  SetKeySegment(stat, 4, 15, 2, 0, 1);  // no third key
  EXPECT_EQ(Discover(stat).size(), 4u);
}

// The offset is the position less 1 in 16 bits, so 0 becomes 65535; the entry is still listed and
// marked for checking.
TEST(KeyFields, PositionZeroWrapsTo65535) {
  auto stat = MakeStat(100, 1, 0);
  SetKeySegment(stat, 0, 0, 4, 0, 3);
  EXPECT_EQ(Discover(stat), (std::vector<Entry>{{65535, 4, "date", 1}}));
}

TEST(KeyFields, TypeNamesAndTheirSettings) {
  struct Case {
    uint8_t code;
    const char* name;
  } cases[] = {
      {0, "string"},         {1, "integer"},   {2, "float"},
      {3, "date"},           {4, "time"},      {5, "decimal"},
      {6, "money"},          {7, "logical"},   {8, "numeric"},
      {9, "bfloat"},         {10, "lstring"},  {11, "zstring"},
      {12, "????????"},      {13, "????????"}, {14, "unsigned binary"},
      {15, "autoincrement"}, {16, "????????"}, {255, "????????"},
  };
  // Codes without a name, such as 12 or 255, give eight question marks rather than an empty
  // string.
  for (const Case& c : cases) EXPECT_EQ(engine::KeyTypeName(c.code), c.name) << int(c.code);

  auto stat = MakeStat(100, 5, 0);
  const uint8_t types[] = {3, 4, 11, 0, 2};
  for (std::size_t i = 0; i < 5; ++i)
    SetKeySegment(stat, i, static_cast<uint16_t>(1 + 10 * i), 4, 0, types[i]);
  // Rebuilds the table from the same image under other settings; the flags come back in segment
  // order: date, time, zstring, string, float.
  const auto checks = [&](const engine::CheckSettings& s) {
    std::vector<int> out;
    for (const Entry& e : Discover(stat, s)) out.push_back(e.check);
    return out;
  };
  engine::CheckSettings s;
  EXPECT_EQ(checks(s), (std::vector<int>{1, 1, 1, 1, 1}));
  s.CheckDate = false;
  s.CheckString = false;
  // Only the first and fourth flags drop: string and zstring have separate settings, so the
  // zstring stays checked.
  EXPECT_EQ(checks(s), (std::vector<int>{0, 1, 1, 0, 1}));
  s.CheckTime = s.CheckZstring = s.CheckFloat = false;
  EXPECT_EQ(checks(s), (std::vector<int>{0, 0, 0, 0, 0}));
}

TEST(KeyFields, Report) {
  auto table = std::make_unique<engine::KeyFieldTable>();
  table->Offset[0] = 0, table->Length[0] = 4, table->TypeName[0] = "date", table->Check[0] = 1;
  // Check[1] is not assigned, and the report has to show this field as one that will not be
  // checked.
  table->Offset[1] = 12, table->Length[1] = 30, table->TypeName[1] = "lstring";
  const auto utf8 = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(plat::Cp1251ToUtf8(l));
    return out;
  };
  // Fields are numbered from 1 while offsets are printed as stored, and the 2 in the heading
  // includes the unchecked field.
  EXPECT_EQ(
      utf8(engine::KeyFieldReport(*table, 2, true)),
      (std::vector<std::string>{"При чтении будем проверять 2 полей",
                                " Поле № 1 Смещение 0 Длина 4 Тип date будем проверять",
                                " Поле № 2 Смещение 12 Длина 30 Тип lstring проверять не будем"}));
  // With the last argument false only the heading remains; with a count of 0 even that is left
  // out, whatever the argument.
  EXPECT_EQ(utf8(engine::KeyFieldReport(*table, 2, false)),
            (std::vector<std::string>{"При чтении будем проверять 2 полей"}));
  EXPECT_TRUE(engine::KeyFieldReport(*table, 0, true).empty());
}

}  // namespace
