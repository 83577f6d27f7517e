// Get operations on files written for the purpose: the types read from the file's own key
// definitions, segmented keys, null keys, duplicate chains, positioning, bad key numbers and
// damaged data pages met by the walk.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>

#include "btrfile/index_page.h"
#include "btrfile/index_walk.h"
#include "btrfile/key_spec.h"
#include "btrfile/page_cache.h"
#include "btrieve/mybti.h"
#include "tests/btrfile_keys/key_bytes.h"
#include "tests/btrfile_keys/key_reader.h"
#include "tests/btrfile_keys/sample_image.h"
#include "tests/support/btr_writer.h"
#include "tests/support/bytes_read.h"

namespace btrfile {
namespace {

using keytest::Bytes;
using keytest::Get;
using keytest::KeyRead;
using keytest::ReadByKey;
using namespace keytest;

std::string TempPath(const std::string& name) {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string test = std::string(info->test_suite_name()) + "_" + info->name();
  std::replace(test.begin(), test.end(), '/', '_');
  return (std::filesystem::temp_directory_path() /
          ("btrcheck-keys-" + std::to_string(::getpid()) + "-" + test + "-" + name))
      .string();
}

struct TempFile {
  std::string path;
  ~TempFile() { std::filesystem::remove(path); }
};

std::unique_ptr<OpenFile> WriteAndOpen(TempFile& file, const btrtest::FileSpec& spec,
                                       const std::vector<Bytes>& records) {
  std::string error;
  EXPECT_TRUE(btrtest::WriteBtrieveFile(file.path, spec, records, nullptr, &error)) << error;
  std::unique_ptr<OpenFile> open;
  EXPECT_EQ(OpenFile::Open(file.path, open), 0);
  return open;
}

uint32_t IdOf(const Bytes& record) {
  uint32_t id;
  std::memcpy(&id, record.data(), 4);
  return id;
}

std::vector<uint32_t> Ids(const KeyRead& read) {
  std::vector<uint32_t> ids;
  for (const Bytes& r : read.records) ids.push_back(IdOf(r));
  return ids;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

btrtest::SegmentSpec Segment(uint16_t offset, uint16_t length, uint8_t type,
                             uint16_t flags = kKeyExtendedType) {
  btrtest::SegmentSpec s;
  s.offset = offset;
  s.length = length;
  s.type = type;
  s.flags = flags;
  return s;
}

// A 4-byte id at offset 0, then the key's value.
struct TypeCase {
  const char* name;
  btrtest::SegmentSpec segment;  // at offset 4
  std::vector<Bytes> ascending;  // distinct values in key order
};

// Test names carry the case name; print that, not the bytes of the case.
inline void PrintTo(const TypeCase& c, std::ostream* os) {
  *os << c.name;
}

btrtest::AcsSpec ReversingAcs() {
  btrtest::AcsSpec acs;
  acs.name = "REVERSE";
  for (int i = 0; i < 256; ++i) acs.table[i] = static_cast<uint8_t>(255 - i);
  return acs;
}

std::vector<TypeCase> TypeCases() {
  const uint16_t ext = kKeyExtendedType;
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"Integer2", Segment(4, 2, kTypeInteger), {I16(-300), I16(-1), I16(0), I16(1), I16(256)}},
      {"Integer8",
       Segment(4, 8, kTypeInteger),
       {I64(std::numeric_limits<int64_t>::min()), I64(-1), I64(0), I64(int64_t{1} << 40)}},
      {"Autoincrement4", Segment(4, 4, kTypeAutoincrement), {I32(-7), I32(1), I32(65536)}},
      {"UnsignedBinary3",
       Segment(4, 3, kTypeUnsignedBinary),
       {{0xFF, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0xFF, 0xFF, 0xFF}}},
      {"BinaryFlagWithoutType",
       Segment(4, 2, kTypeString, kKeyBinary),
       {U16(1), U16(255), U16(256)}},
      {"StringWithoutType", Segment(4, 2, kTypeInteger, 0), {Str("AB"), Str("BA")}},
      {"Float4",
       Segment(4, 4, kTypeFloat),
       {F32(-inf), F32(-2.5), F32(-0.5), F32(0), F32(0.25), F32(3)}},
      {"Float8", Segment(4, 8, kTypeFloat), {F64(-1e10), F64(-1), F64(0), F64(1e-10), F64(7)}},
      {"Date",
       Segment(4, 4, kTypeDate),
       {Date(31, 12, 1998), Date(1, 1, 1999), Date(28, 2, 1999), Date(1, 3, 1999),
        Date(15, 3, 2000)}},
      {"Time",
       Segment(4, 4, kTypeTime),
       {Time(0, 0, 59, 0), Time(0, 1, 0, 0), Time(9, 30, 0, 5), Time(10, 0, 0, 0)}},
      {"Decimal",
       Segment(4, 2, kTypeDecimal),
       {{0x99, 0x9D}, {0x00, 0x1D}, {0x00, 0x0C}, {0x00, 0x2C}, {0x10, 0x0F}}},
      {"Money", Segment(4, 2, kTypeMoney), {{0x50, 0x0B}, {0x05, 0x0C}, {0x50, 0x0C}}},
      {"Numeric",
       Segment(4, 3, kTypeNumeric),
       {Str("10R"), Str("00J"), Str("000"), Str("00A"), Str("012")}},
      {"Logical2", Segment(4, 2, kTypeLogical), {U16(0), U16(1), U16(256)}},
      {"Bfloat4",
       Segment(4, 4, kTypeBfloat),
       {{0, 0, 0x80, 0x82}, {0, 0, 0, 0}, {0, 0, 0, 0x80}, {0, 0, 0x40, 0x81}}},
      {"Zstring",
       Segment(4, 4, kTypeZstring),
       {Str("\0zzz", 4), Str("A\0zz", 4), Str("AB\0\0", 4), Str("ABC\0", 4), Str("B\0\0\0", 4)}},
      {"Lstring",
       Segment(4, 4, kTypeLstring),
       {Str("\0zzz", 4),
        Str("\x01"
            "bzz"),
        Str("\x02"
            "bb\0",
            4),
        Str("\x01"
            "czz")}},
      {"StringCaseInsensitive",
       Segment(4, 2, kTypeString, static_cast<uint16_t>(ext | kKeyCaseInsensitive)),
       {Str("aa"), Str("AB"), Str("ac"), Str("Z_"), Str("_a")}},
      {"StringThroughAcs",
       Segment(4, 1, kTypeString, static_cast<uint16_t>(ext | kKeyAltCollating)),
       {Str("z"), Str("a"), Str("Z"), Str("A")}},
      {"IntegerDescending",
       Segment(4, 2, kTypeInteger, static_cast<uint16_t>(ext | kKeyDescending)),
       {I16(300), I16(2), I16(-1), I16(-400)}},
      // The longest key there is: values that differ in their last byte only, and in the first.
      {"String255",
       Segment(4, 255, kTypeString),
       {Str(std::string(255, 'A')), Str(std::string(254, 'A') + 'B'),
        Str('B' + std::string(254, 'A'))}},
  };
}

class WrittenTypeTest : public testing::TestWithParam<TypeCase> {};

// The records are written in a shuffled physical order; by key they come back sorted.
TEST_P(WrittenTypeTest, ReadByKeyInTypeOrder) {
  const TypeCase& c = GetParam();
  btrtest::FileSpec spec;
  spec.record_length = static_cast<uint16_t>(4 + c.segment.length);
  spec.keys = {{{c.segment}}};
  if (c.segment.flags & kKeyAltCollating) spec.acs = {ReversingAcs()};
  std::vector<uint32_t> physical(c.ascending.size());
  std::iota(physical.begin(), physical.end(), 0u);
  std::shuffle(physical.begin(), physical.end(), std::mt19937(7));
  // Never the sorted order, so that the physical order cannot pass for the key order.
  if (std::is_sorted(physical.begin(), physical.end()))
    std::reverse(physical.begin(), physical.end());
  std::vector<Bytes> records;
  for (uint32_t id : physical) records.push_back(Cat({U32(id), c.ascending[id]}));
  TempFile tmp{TempPath("types.dat")};
  auto file = WriteAndOpen(tmp, spec, records);
  ASSERT_TRUE(file);
  std::vector<uint32_t> want(c.ascending.size());
  std::iota(want.begin(), want.end(), 0u);
  const KeyRead fwd = ReadByKey(*file, 0);
  EXPECT_EQ(fwd.end_status, btr::kStatusEndOfFile);
  EXPECT_EQ(Ids(fwd), want);
  // The key buffer receives the value, all of it.
  ASSERT_EQ(fwd.keys.size(), c.ascending.size());
  for (std::size_t i = 0; i < fwd.keys.size(); ++i)
    EXPECT_EQ(Bytes(fwd.keys[i].begin(), fwd.keys[i].begin() + c.segment.length),
              c.ascending.at(IdOf(fwd.records[i])))
        << i;
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(Ids(ReadByKey(*file, 0, true)), want);
}

INSTANTIATE_TEST_SUITE_P(Types, WrittenTypeTest, testing::ValuesIn(TypeCases()),
                         [](const testing::TestParamInfo<TypeCase>& info) {
                           return std::string(info.param.name);
                         });

// Key 0: integer descending, then a case-insensitive zstring, then a date, with duplicates.
TEST(WrittenKeyTest, SegmentedKeyOfMixedTypes) {
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k5x;
  spec.page_size = 512;
  spec.record_length = 16;  // id 0-3, integer 4-5, zstring 6-11, date 12-15
  spec.keys = {
      {{Segment(4, 2, kTypeInteger, kKeyExtendedType | kKeyDescending | kKeyDuplicates),
        Segment(6, 6, kTypeZstring, kKeyExtendedType | kKeyCaseInsensitive | kKeyDuplicates),
        Segment(12, 4, kTypeDate, kKeyExtendedType | kKeyDuplicates)}}};
  const auto rec = [](uint32_t id, int16_t n, const char* s, Bytes date) {
    Bytes text(6, 0);
    std::memcpy(text.data(), s, std::strlen(s));
    return Cat({U32(id), I16(n), text, date});
  };
  // Ids give the expected key order; 5 and 6 are duplicates and keep their physical order.
  const std::vector<Bytes> records = {
      rec(4, 1, "beta", Date(2, 1, 2000)),  rec(6, -2, "a", Date(1, 1, 1990)),
      rec(1, 9, "zz", Date(1, 1, 1990)),    rec(3, 1, "BETA", Date(1, 1, 2000)),
      rec(2, 1, "Alpha", Date(9, 9, 2009)), rec(5, -2, "A", Date(1, 1, 1990)),
      rec(7, -2, "b", Date(1, 1, 1980))};
  TempFile tmp{TempPath("mixed.dat")};
  auto file = WriteAndOpen(tmp, spec, records);
  ASSERT_TRUE(file);
  const KeyRead fwd = ReadByKey(*file, 0);
  EXPECT_EQ(Ids(fwd), (std::vector<uint32_t>{1, 2, 3, 4, 6, 5, 7}));
  // The key buffer receives the three segments one after the other.
  ASSERT_EQ(fwd.keys.size(), 7u);
  EXPECT_EQ(Bytes(fwd.keys[0].begin(), fwd.keys[0].begin() + 12),
            Bytes(records[2].begin() + 4, records[2].end()));
}

// Key 1 leaves out records whose two segments both hold their null value (0x20 and 0x00),
// key 2 those in which either does. Key 0 is the id.
class NullKeyFileTest : public testing::Test {
 protected:
  void SetUp() override {
    spec_.record_length = 8;
    btrtest::SegmentSpec a = Segment(4, 2, kTypeString, 0), b = Segment(6, 2, kTypeString, 0);
    a.null_value = 0x20;
    b.null_value = 0x00;
    btrtest::SegmentSpec all_a = a, all_b = b, any_a = a, any_b = b;
    all_a.flags = all_b.flags = kKeyNullAll;
    any_a.flags = any_b.flags = kKeyNullAny | kKeyDuplicates;
    spec_.keys = {{{Segment(0, 4, kTypeUnsignedBinary)}}, {{all_a, all_b}}, {{any_a, any_b}}};
    const auto rec = [](uint32_t id, const char* a2, Bytes b2) {
      return Cat({U32(id), Str(a2, 2), b2});
    };
    records_ = {rec(1, "  ", {0, 0}),     // both null: out of keys 1 and 2
                rec(2, "  ", Str("xy")),  // first null: out of key 2
                rec(3, "ab", {0, 0}),     // second null: out of key 2
                rec(4, "ab", Str("xy")),  // neither
                rec(5, " a", {0, 1})};    // neither: a segment holds its null value only partly
  }
  btrtest::FileSpec spec_;
  std::vector<Bytes> records_;
};

TEST_F(NullKeyFileTest, RecordsWithNullKeysAreLeftOut) {
  TempFile tmp{TempPath("null.dat")};
  auto file = WriteAndOpen(tmp, spec_, records_);
  ASSERT_TRUE(file);
  EXPECT_EQ(Ids(ReadByKey(*file, 0)), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Ids(ReadByKey(*file, 1)), (std::vector<uint32_t>{2, 5, 3, 4}));
  EXPECT_EQ(Ids(ReadByKey(*file, 1, true)), (std::vector<uint32_t>{4, 3, 5, 2}));
  EXPECT_EQ(Ids(ReadByKey(*file, 2)), (std::vector<uint32_t>{5, 4}));
}

// Through the reader and the engine call, as the check reads: the pass by a null key reads
// fewer records than the file holds.
TEST_F(NullKeyFileTest, ReaderPassCountsOnlyTheRecordsInTheKey) {
  TempFile tmp{TempPath("null.dat")};
  ASSERT_TRUE(btrtest::WriteBtrieveFile(tmp.path, spec_, records_));
  btr::TMyBTI reader;
  reader.FileName = tmp.path;
  reader.OpenMode = -2;
  reader.Open();
  ASSERT_TRUE(reader.Opened);
  for (const auto& [key, want] : std::vector<std::pair<int, int>>{{0, 5}, {1, 4}, {2, 2}}) {
    reader.Reset();
    reader.SelectKey(key);
    int forward = 0;
    while (reader.ReadNext()) ++forward;
    reader.Reset();
    int backward = 0;
    while (reader.ReadPrev()) ++backward;
    EXPECT_EQ(forward, want) << "key " << key;
    EXPECT_EQ(backward, want) << "key " << key;
    EXPECT_EQ(reader.RecordCount(), 5);
  }
  reader.Close();
}

// Duplicates in the order of their chain, which here differs from the physical order: the
// writer chains duplicates in physical order, so the test links one value's chain itself in the
// slots and points that value's index entry at its new ends.
void LinkChain(const std::string& path, const std::vector<Bytes>& records,
               const std::vector<RecordAddress>& address_of, const std::vector<std::size_t>& chain,
               uint16_t chain_offset_in_slot, uint16_t slot_prefix) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const auto put_pointer = [](uint8_t* p, uint64_t v) {
    const uint32_t x = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(x >> 16), p[1] = static_cast<uint8_t>(x >> 24);
    p[2] = static_cast<uint8_t>(x), p[3] = static_cast<uint8_t>(x >> 8);
  };
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const Bytes& r = records[chain[i]];
    // Every record is unique, so its bytes find its slot in the file.
    const std::size_t at = bytes.find(std::string(r.begin(), r.end()));
    ASSERT_NE(at, std::string::npos);
    uint8_t pointers[8];
    std::memset(pointers, 0xFF, 8);
    if (i > 0) put_pointer(pointers, address_of[chain[i - 1]]);
    if (i + 1 < chain.size()) put_pointer(pointers + 4, address_of[chain[i + 1]]);
    ASSERT_EQ(
        ::pwrite(fd, pointers, 8, static_cast<off_t>(at - slot_prefix + chain_offset_in_slot)), 8);
  }
  ::close(fd);
}

class ChainFileTest : public testing::TestWithParam<btrtest::Format> {};

TEST_P(ChainFileTest, DuplicatesFollowTheirChain) {
  btrtest::FileSpec spec;
  spec.format = GetParam();
  spec.page_size = 512;
  spec.record_length = 8;  // id, then the key value
  spec.keys = {{{Segment(4, 4, kTypeInteger, kKeyExtendedType | kKeyDuplicates)}}};
  std::vector<Bytes> records;
  for (uint32_t id = 0; id < 60; ++id) records.push_back(Cat({U32(id + 1), I32(10 + id % 3)}));
  TempFile tmp{TempPath("chain.dat")};
  ASSERT_TRUE(btrtest::WriteBtrieveFile(tmp.path, spec, records));
  std::vector<RecordAddress> address_of;
  {
    std::unique_ptr<OpenFile> file;
    ASSERT_EQ(OpenFile::Open(tmp.path, file), 0);
    ASSERT_EQ(file->ForEachRecord([&](RecordAddress a, std::span<const uint8_t>) {
      address_of.push_back(a);
      return true;
    }),
              0);
    ASSERT_EQ(file->layout().keys[0].duplicate_pointer_offset,
              file->layout().slot_prefix + spec.record_length);
  }
  ASSERT_EQ(address_of.size(), records.size());
  // Value 1: the records in reverse physical order, as if each was inserted before the last.
  std::vector<std::size_t> chain;
  for (std::size_t i = records.size(); i-- > 0;)
    if (i % 3 == 1) chain.push_back(i);
  const uint16_t prefix = spec.format == btrtest::Format::k5x ? 0 : 2;
  LinkChain(tmp.path, records, address_of, chain, static_cast<uint16_t>(prefix + 8), prefix);
  // The index's entry of value 11 (the second of the one leaf) names the chain's ends.
  keytest::Image image = keytest::Image::Load(tmp.path);
  const std::size_t entry = image.Entry(image.Root(0), 0, 1);
  ASSERT_EQ(image.U32(entry + 4), 11u);
  image.PutSwapped(image.PointerAt(entry, 0), static_cast<uint32_t>(address_of[chain.front()]));
  image.PutSwapped(image.PointerAt(entry, 0) + 4, static_cast<uint32_t>(address_of[chain.back()]));
  ASSERT_TRUE(image.Save(tmp.path));

  std::unique_ptr<OpenFile> file;
  ASSERT_EQ(OpenFile::Open(tmp.path, file), 0);
  std::vector<uint32_t> want;
  for (std::size_t i = 0; i < records.size(); i += 3) want.push_back(static_cast<uint32_t>(i + 1));
  for (std::size_t i : chain) want.push_back(static_cast<uint32_t>(i + 1));
  for (std::size_t i = 2; i < records.size(); i += 3) want.push_back(static_cast<uint32_t>(i + 1));
  EXPECT_EQ(Ids(ReadByKey(*file, 0)), want);
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(Ids(ReadByKey(*file, 0, true)), want);
}

INSTANTIATE_TEST_SUITE_P(Families, ChainFileTest,
                         testing::Values(btrtest::Format::k5x, btrtest::Format::k60),
                         [](const testing::TestParamInfo<btrtest::Format>& info) {
                           return info.param == btrtest::Format::k5x ? "Btrieve5" : "Btrieve6";
                         });

// A read by address keeps the page it read last; an address in that page is still checked:
// it has to start a slot, lie within the page's slots and name a slot in use.
class AddressReadTest : public testing::TestWithParam<btrtest::Format> {};

TEST_P(AddressReadTest, AddressesInThePageReadLastAreCheckedAsAnyOther) {
  btrtest::FileSpec spec;
  spec.format = GetParam();
  spec.page_size = 512;
  spec.record_length = 40;
  spec.keys = {{{Segment(0, 4, kTypeInteger)}}};
  std::vector<Bytes> records;
  for (uint32_t id = 1; id <= 15; ++id) {  // the second data page stays partly free
    Bytes r = U32(id);
    r.resize(40, static_cast<uint8_t>(id));
    records.push_back(r);
  }
  TempFile tmp{TempPath("address.dat")};
  std::unique_ptr<OpenFile> file = WriteAndOpen(tmp, spec, records);
  ASSERT_TRUE(file);
  std::vector<RecordAddress> address_of;
  ASSERT_EQ(file->ForEachRecord([&](RecordAddress a, std::span<const uint8_t>) {
    address_of.push_back(a);
    return true;
  }),
            0);
  ASSERT_EQ(address_of.size(), records.size());
  const RecordAddress last = address_of.back();
  const RecordAddress page = last - last % spec.page_size;
  const uint16_t slot_length = file->layout().slot_length;
  const uint16_t slots = file->layout().slots_per_page;
  ASSERT_LT(last + slot_length, page + 6 + RecordAddress{slots} * slot_length);

  const struct {
    const char* name;
    RecordAddress address;
  } damaged[] = {
      {"inside a slot", last + 1},
      {"a free slot after the last record", last + slot_length},
      {"the page header", page + 2},
      {"past the page's slots", page + 6 + RecordAddress{slots} * slot_length},
      {"the last byte of the page", page + spec.page_size - 1},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    std::span<const uint8_t> record;
    ASSERT_EQ(file->RecordAt(last, record), 0);
    EXPECT_EQ(Bytes(record.begin(), record.end()), records.back());
    EXPECT_EQ(file->RecordAt(c.address, record), btr::kStatusIoError);
    ASSERT_EQ(file->RecordAt(address_of.front(), record), 0);
    EXPECT_EQ(Bytes(record.begin(), record.end()), records.front());
  }
}

INSTANTIATE_TEST_SUITE_P(Families, AddressReadTest,
                         testing::Values(btrtest::Format::k5x, btrtest::Format::k60),
                         [](const testing::TestParamInfo<btrtest::Format>& info) {
                           return info.param == btrtest::Format::k5x ? "Btrieve5" : "Btrieve6";
                         });

// Two integer keys over ten records: the id, and the id negated.
class PositionTest : public testing::Test {
 protected:
  void SetUp() override {
    btrtest::FileSpec spec;
    spec.record_length = 8;
    spec.variable = true;
    spec.keys = {{{Segment(0, 4, kTypeInteger)}}, {{Segment(4, 4, kTypeInteger)}}};
    for (int32_t id = 1; id <= 10; ++id) {
      Bytes r = Cat({I32(id), I32(-id)});
      r.resize(8 + 10 * id, static_cast<uint8_t>(id));  // variable parts of 10..100 bytes
      records_.push_back(r);
    }
    tmp_.path = TempPath("pos.dat");
    file_ = WriteAndOpen(tmp_, spec, records_);
    ASSERT_TRUE(file_);
  }
  int16_t Op(uint16_t op, int key, Bytes& record, uint32_t offered = 32767) {
    return Get(*file_, op, key, record, nullptr, offered);
  }
  TempFile tmp_;
  std::vector<Bytes> records_;
  std::unique_ptr<OpenFile> file_;
};

TEST_F(PositionTest, WholeRecordAndKeyValueAreReturned) {
  Bytes record, key;
  ASSERT_EQ(Get(*file_, btr::kOpGetLast, 0, record, &key), 0);
  EXPECT_EQ(record, records_[9]);  // fixed and variable part
  EXPECT_EQ(Bytes(key.begin(), key.begin() + 4), I32(10));

  // The key buffer takes no more than the key length offered.
  std::vector<uint8_t> data(200), key_buffer(8, 0xAA);
  uint32_t length = 200;
  ASSERT_EQ(
      HandleKeyOperation(*file_, btr::kOpGetFirst, data.data(), &length, key_buffer.data(), 2, 1),
      0);
  EXPECT_EQ(length, records_[9].size());  // key 1 is -id: id 10 first
  EXPECT_EQ(key_buffer, (Bytes{0xF6, 0xFF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
}

TEST_F(PositionTest, EndsAndDirectionChanges) {
  Bytes r;
  ASSERT_EQ(Op(btr::kOpGetLast, 0, r), 0);
  EXPECT_EQ(Op(btr::kOpGetNext, 0, r), btr::kStatusEndOfFile);
  EXPECT_EQ(Op(btr::kOpGetNext, 0, r), btr::kStatusEndOfFile);
  ASSERT_EQ(Op(btr::kOpGetPrevious, 0, r), 0);
  EXPECT_EQ(IdOf(r), 10u);
  ASSERT_EQ(Op(btr::kOpGetFirst, 0, r), 0);
  EXPECT_EQ(Op(btr::kOpGetPrevious, 0, r), btr::kStatusEndOfFile);
  ASSERT_EQ(Op(btr::kOpGetNext, 0, r), 0);
  EXPECT_EQ(IdOf(r), 1u);
  ASSERT_EQ(Op(btr::kOpGetNext, 0, r), 0);
  EXPECT_EQ(IdOf(r), 2u);
}

TEST_F(PositionTest, PositionIsTheFilesOwnAndApartFromTheStepPosition) {
  std::unique_ptr<OpenFile> other;
  ASSERT_EQ(OpenFile::Open(tmp_.path, other), 0);
  Bytes r;
  ASSERT_EQ(Op(btr::kOpGetFirst, 0, r), 0);
  ASSERT_EQ(Op(btr::kOpGetNext, 0, r), 0);
  ASSERT_EQ(Get(*other, btr::kOpGetLast, 0, r), 0);
  EXPECT_EQ(IdOf(r), 10u);
  std::vector<uint8_t> data(32767);
  uint32_t length = 32767;
  ASSERT_EQ(file_->Step(btr::kOpStepLast, data.data(), &length), 0);
  ASSERT_EQ(Op(btr::kOpGetNext, 0, r), 0);
  EXPECT_EQ(IdOf(r), 3u);
  length = 32767;
  ASSERT_EQ(file_->Step(btr::kOpStepPrevious, data.data(), &length), 0);
  EXPECT_EQ(IdOf(Bytes(data.begin(), data.begin() + 4)), 9u);
}

TEST_F(PositionTest, StatusesOfMisuse) {
  Bytes r;
  EXPECT_EQ(Op(btr::kOpGetNext, 0, r), 8);  // no position yet
  ASSERT_EQ(Op(btr::kOpGetFirst, 0, r), 0);
  EXPECT_EQ(Op(btr::kOpGetNext, 1, r), 7);  // the position belongs to key 0
  for (int bad : {2, 100, -1})
    for (uint16_t op : {btr::kOpGetFirst, btr::kOpGetNext, btr::kOpGetPrevious, btr::kOpGetLast})
      EXPECT_EQ(Op(op, bad, r), btr::kStatusBadKeyNumber) << bad << " " << op;
  ASSERT_EQ(Op(btr::kOpGetNext, 0, r), 0);  // still on key 0
  EXPECT_EQ(IdOf(r), 2u);
  // Only the four gets, and a length to read and write, with a buffer wherever it offers room.
  uint8_t data[32];
  uint32_t length = sizeof data;
  EXPECT_EQ(HandleKeyOperation(*file_, btr::kOpStepFirst, data, &length, nullptr, 0, 0, 0),
            btr::kStatusInvalidOperation);
  EXPECT_EQ(HandleKeyOperation(*file_, btr::kOpGetFirst, data, nullptr, nullptr, 0, 0, 0),
            btr::kStatusInvalidOperation);
  EXPECT_EQ(HandleKeyOperation(*file_, btr::kOpGetFirst, nullptr, &length, nullptr, 0, 0, 0),
            btr::kStatusInvalidOperation);
  ASSERT_EQ(Op(btr::kOpGetNext, 0, r), 0);  // none of them moved the position
  EXPECT_EQ(IdOf(r), 3u);
}

// A key whose definition names no root page has lost its index: its gets answer 2, the other
// key's read on.
TEST(WrittenKeyTest, KeyWithoutAnIndexAnswersDamage) {
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k5x;
  spec.page_size = 512;
  spec.record_length = 8;
  spec.keys = {{{Segment(0, 4, kTypeInteger)}}, {{Segment(4, 4, kTypeInteger)}}};
  std::vector<Bytes> records;
  for (int32_t id = 1; id <= 10; ++id) records.push_back(Cat({I32(id), I32(-id)}));
  TempFile tmp{TempPath("no-index.dat")};
  ASSERT_TRUE(btrtest::WriteBtrieveFile(tmp.path, spec, records));
  {
    std::fstream f(tmp.path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0x110);  // key 0's definition starts with its root page
    f.write("\xFF\xFF\xFF\xFF", 4);
  }
  std::unique_ptr<OpenFile> file;
  ASSERT_EQ(OpenFile::Open(tmp.path, file), 0);
  Bytes r;
  EXPECT_EQ(Get(*file, btr::kOpGetFirst, 0, r), btr::kStatusIoError);
  EXPECT_EQ(Get(*file, btr::kOpGetLast, 0, r), btr::kStatusIoError);
  EXPECT_EQ(ReadByKey(*file, 1).records.size(), records.size());
}

TEST_F(PositionTest, RecordLongerThanTheBufferGives22AndItsLength) {
  Bytes r;
  ASSERT_EQ(Op(btr::kOpGetFirst, 0, r), 0);
  EXPECT_EQ(Op(btr::kOpGetNext, 0, r, 20), btr::kStatusDataBufferShort);
  EXPECT_EQ(r.size(), records_[1].size());  // the length needed
  // The position moved onto that record, as a step operation's does.
  ASSERT_EQ(Op(btr::kOpGetNext, 0, r), 0);
  EXPECT_EQ(IdOf(r), 3u);
}

TEST(WrittenKeyTest, FileWithoutKeysRefusesEveryKeyNumber) {
  btrtest::FileSpec spec;
  spec.record_length = 4;
  TempFile tmp{TempPath("nokeys.dat")};
  auto file = WriteAndOpen(tmp, spec, {I32(1)});
  ASSERT_TRUE(file);
  Bytes r;
  EXPECT_EQ(Get(*file, btr::kOpGetFirst, 0, r), btr::kStatusBadKeyNumber);
}

TEST(WrittenKeyTest, EmptyFileEndsAtOnceBothWays) {
  btrtest::FileSpec spec;
  spec.record_length = 4;
  spec.keys = {{{Segment(0, 4, kTypeInteger)}}};
  TempFile tmp{TempPath("empty.dat")};
  auto file = WriteAndOpen(tmp, spec, {});
  ASSERT_TRUE(file);
  Bytes r;
  EXPECT_EQ(Get(*file, btr::kOpGetFirst, 0, r), btr::kStatusEndOfFile);
  EXPECT_EQ(Get(*file, btr::kOpGetNext, 0, r), btr::kStatusEndOfFile);
  EXPECT_EQ(Get(*file, btr::kOpGetLast, 0, r), btr::kStatusEndOfFile);
  EXPECT_EQ(Get(*file, btr::kOpGetPrevious, 0, r), btr::kStatusEndOfFile);
}

// A get reads the pages it needs: the first enters the pages from the root to a leaf, and a
// whole pass enters every index page of the key once, however many records it reads.
TEST(WrittenKeyTest, WalkEntersEachIndexPageOnce) {
  for (btrtest::Format format : {btrtest::Format::k5x, btrtest::Format::k60}) {
    btrtest::FileSpec spec;
    spec.format = format;
    spec.page_size = 1024;
    spec.record_length = 8;
    spec.index_page_entries = 4;
    spec.keys = {{{Segment(0, 4, kTypeInteger)}}};
    std::vector<Bytes> records;
    for (uint32_t i = 0; i < 500; ++i) records.push_back(Cat({U32(i * 7919 % 1009), U32(i + 1)}));
    TempFile tmp{TempPath("pages.dat")};
    btrtest::WriteReport report;
    ASSERT_TRUE(btrtest::WriteBtrieveFile(tmp.path, spec, records, &report));
    ASSERT_GE(report.indexes.at(0).levels, 4u);
    std::unique_ptr<OpenFile> file;
    ASSERT_EQ(OpenFile::Open(tmp.path, file), 0);
    PageCache pages(file->page_source(), 1 << 20);
    for (int direction : {1, -1}) {
      IndexWalk walk(*file, pages, 0);
      RecordAddress address = 0;
      ASSERT_EQ(direction > 0 ? walk.First(address) : walk.Last(address), 0);
      EXPECT_EQ(walk.pages_entered(), report.indexes[0].levels);
      uint64_t read = 1;
      while ((direction > 0 ? walk.Next(address) : walk.Previous(address)) == 0) ++read;
      EXPECT_EQ(read, records.size());
      EXPECT_EQ(walk.pages_entered(), report.indexes[0].pages);
    }
  }
}

// A pass by a key unrelated to the physical order, over a file larger than every cache of
// ours, costs about the pages it needs from the OS: one data page a record, and for
// variable-length records the variable page too, besides the file's index pages. A read that
// took a chunk of pages for each record read several times as much.
struct PassCostCase {
  const char* name;
  btrtest::Format format;
  bool variable;
};

void PrintTo(const PassCostCase& c, std::ostream* os) {
  *os << c.name;
}

class PassCostTest : public testing::TestWithParam<PassCostCase> {};

TEST_P(PassCostTest, UnrelatedKeyReadsAboutThePagesItNeeds) {
  const PassCostCase& c = GetParam();
  const uint32_t kRecords = c.variable ? 30000 : 60000;  // files of 10 to 20 MB
  constexpr uint16_t kPage = 1024;
  btrtest::FileSpec spec;
  spec.format = c.format;
  spec.page_size = kPage;
  spec.record_length = 200;
  spec.variable = c.variable;
  spec.keys = {{{Segment(0, 4, kTypeUnsignedBinary)}}};
  std::vector<Bytes> records;
  for (uint32_t i = 0; i < kRecords; ++i) {
    Bytes r = U32(i * 2654435761u);  // distinct, in no relation to the physical order
    // Never all zero after the key: a 5.x slot like that reads as free.
    r.resize(200, 'x');
    if (c.variable) r.resize(200 + i % 200, static_cast<uint8_t>(i >> 3));
    records.push_back(std::move(r));
  }
  TempFile tmp{TempPath("cost.dat")};
  std::unique_ptr<OpenFile> file = WriteAndOpen(tmp, spec, records);
  ASSERT_TRUE(file);
  const uint64_t file_size = std::filesystem::file_size(tmp.path);
  ASSERT_GT(file_size, 10u << 20);
  const std::optional<btrtest::ReadCount> start = btrtest::CountBytesRead();
  if (!start) GTEST_SKIP() << "the kernel counts no bytes read here";
  uint32_t read = 0, last = 0;
  std::vector<uint8_t> record;
  for (uint16_t op = btr::kOpGetFirst; Get(*file, op, 0, record) == 0; op = btr::kOpGetNext) {
    ASSERT_GE(IdOf(record), last);
    last = IdOf(record);
    ++read;
  }
  EXPECT_EQ(read, kRecords);
  const uint64_t pages_a_record = c.variable ? 2 : 1;
  EXPECT_LE(btrtest::BytesReadSince(*start), kRecords * pages_a_record * kPage + file_size / 4);
}

INSTANTIATE_TEST_SUITE_P(Files, PassCostTest,
                         testing::Values(PassCostCase{"Fixed5x", btrtest::Format::k5x, false},
                                         PassCostCase{"Fixed60", btrtest::Format::k60, false},
                                         PassCostCase{"Variable5x", btrtest::Format::k5x, true},
                                         PassCostCase{"Variable60", btrtest::Format::k60, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Page numbers of 5.x files are 32 bits: past page 65535 the pages' own numbers, the index's
// references and the record pointers still name the right pages (one record a page).
TEST(WrittenKeyTest, FivePointXFileOfMoreThan65535Pages) {
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k5x;
  spec.page_size = 512;
  spec.record_length = 400;
  spec.keys = {{{Segment(0, 4, kTypeInteger)}}};
  constexpr uint32_t kRecords = 65600;
  TempFile tmp{TempPath("big5x.dat")};
  btrtest::WriteReport report;
  std::string error;
  ASSERT_TRUE(btrtest::WriteBtrieveFile(
      tmp.path, spec,
      [](uint64_t i, std::vector<uint8_t>& r) {
        if (i >= kRecords) return false;
        r.assign(400, 'x');
        const auto id = static_cast<int32_t>(kRecords - i);  // the key runs against the pages
        std::memcpy(r.data(), &id, 4);
        return true;
      },
      &report, &error))
      << error;
  ASSERT_GT(report.file_size / spec.page_size, 65536u);
  std::unique_ptr<OpenFile> file;
  ASSERT_EQ(OpenFile::Open(tmp.path, file), 0);
  EXPECT_EQ(keytest::PhysicalRecords(*file).size(), kRecords);
  const KeyRead by_id = ReadByKey(*file, 0);
  EXPECT_EQ(by_id.end_status, btr::kStatusEndOfFile);
  ASSERT_EQ(by_id.records.size(), kRecords);
  EXPECT_EQ(IdOf(by_id.records.front()), 1u);
  EXPECT_EQ(IdOf(by_id.records.back()), kRecords);
}

// A key buffer holds 255 bytes: a definition of a longer key cannot be right, and its gets
// answer damage while the file's other key reads on.
TEST(WrittenKeyTest, KeyOfMoreThan255BytesAnswersDamage) {
  btrtest::FileSpec spec;
  spec.record_length = 4 + 256;
  spec.keys = {{{Segment(0, 4, kTypeInteger)}},
               {{Segment(4, 128, kTypeString), Segment(132, 128, kTypeString)}}};
  std::vector<Bytes> records;
  for (int32_t id = 0; id < 3; ++id) records.push_back(Cat({I32(id), Bytes(256, 'a')}));
  TempFile tmp{TempPath("long-key.dat")};
  auto file = WriteAndOpen(tmp, spec, records);
  ASSERT_TRUE(file);
  Bytes r;
  EXPECT_EQ(Get(*file, btr::kOpGetFirst, 1, r), btr::kStatusIoError);
  EXPECT_EQ(Ids(ReadByKey(*file, 0)), (std::vector<uint32_t>{0, 1, 2}));
}

// A damaged data page costs each key the gets that need its records: by key 0 (ascending with
// the physical order) the records before the page are read, by key 1 (descending) those after
// it; a new pass starts again, and the step operations read the records before the damage.
// A data page that is not what the index takes it for: its own number wrong (either family),
// or, in 5.x, its data mark gone (a page that holds no records). A fixed-length 5.x record is
// read straight from its slot, so only the page's header tells it from other bytes.
TEST(WrittenKeyTest, DamagedDataPageCostsTheGetsThatNeedIt) {
  struct Case {
    const char* name;
    btrtest::Format format;
    bool mark_cleared;  // else the page's own number is broken
  };
  for (const Case& c : {Case{"6.x own number", btrtest::Format::k60, false},
                        Case{"5.x own number", btrtest::Format::k5x, false},
                        Case{"5.x without the data mark", btrtest::Format::k5x, true}}) {
    SCOPED_TRACE(c.name);
    btrtest::FileSpec spec;
    spec.format = c.format;
    spec.page_size = 512;
    spec.record_length = 100;
    spec.keys = {{{Segment(0, 4, kTypeInteger)}}, {{Segment(4, 4, kTypeInteger)}}};
    if (!c.mark_cleared) spec.damage.break_data_page = 2;
    std::vector<Bytes> records;
    for (int32_t id = 0; id < 40; ++id) {
      Bytes r = Cat({I32(id), I32(-id)});
      r.resize(100, 1);
      records.push_back(r);
    }
    TempFile tmp{TempPath("damaged.dat")};
    btrtest::WriteReport report;
    ASSERT_TRUE(btrtest::WriteBtrieveFile(tmp.path, spec, records, &report));
    const uint64_t before = report.first_record_of_data_page.at(2);
    const uint64_t on_page = report.first_record_of_data_page.at(3) - before;
    const uint64_t after = records.size() - report.first_record_of_data_page.at(3);
    if (c.mark_cleared) {
      // The page whose first slot holds the page's first record.
      std::fstream f(tmp.path, std::ios::in | std::ios::out | std::ios::binary);
      const Bytes image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      uint64_t page = 1;
      while ((page + 1) * 512 <= image.size() &&
             !std::equal(records[before].begin(), records[before].end(),
                         image.begin() + static_cast<std::ptrdiff_t>(page * 512 + 6)))
        ++page;
      ASSERT_LT((page + 1) * 512, image.size());
      f.seekp(static_cast<std::streamoff>(page * 512 + 5));
      f.put(static_cast<char>(image[page * 512 + 5] & 0x7F));
    }
    std::unique_ptr<OpenFile> file;
    ASSERT_EQ(OpenFile::Open(tmp.path, file), 0);
    for (int pass = 0; pass < 2; ++pass) {
      const KeyRead by_id = ReadByKey(*file, 0);
      EXPECT_EQ(by_id.end_status, btr::kStatusIoError);
      EXPECT_EQ(by_id.records.size(), before);
      const KeyRead by_negated = ReadByKey(*file, 1);
      EXPECT_EQ(by_negated.end_status, btr::kStatusIoError);
      EXPECT_EQ(by_negated.records.size(), after);
      EXPECT_EQ(ReadByKey(*file, 1, true).records.size(), before);
    }
    Bytes r;
    EXPECT_EQ(Get(*file, btr::kOpGetFirst, 5, r), btr::kStatusBadKeyNumber);

    // The physical order stops at a page of the wrong number and passes over one that holds no
    // data.
    std::vector<uint8_t> data(32767);
    uint32_t length = 32767;
    uint64_t stepped = 0;
    for (uint16_t op = btr::kOpStepFirst; file->Step(op, data.data(), &length) == 0;
         op = btr::kOpStepNext, length = 32767)
      ++stepped;
    EXPECT_EQ(stepped, c.mark_cleared ? records.size() - on_page : before);
  }
}

// No order holds more records than the file counts: an index that leads to more answers 2
// at the first record past the count, from its first record on when the count is 0.
TEST(WrittenKeyTest, IndexOfMoreRecordsThanTheFileCountsAnswersDamage) {
  constexpr int32_t kRecords = 30;
  for (const btrtest::Format format : {btrtest::Format::k5x, btrtest::Format::k60}) {
    for (const int64_t delta : {int64_t{-3}, int64_t{-kRecords}}) {
      SCOPED_TRACE(testing::Message() << (format == btrtest::Format::k5x ? "5.x" : "6.0")
                                      << " count " << kRecords + delta);
      btrtest::FileSpec spec;
      spec.format = format;
      spec.page_size = 512;
      spec.record_length = 20;
      spec.keys = {{{Segment(0, 4, kTypeInteger)}}};
      spec.damage.record_count_delta = delta;
      std::vector<Bytes> records;
      for (int32_t id = 0; id < kRecords; ++id) {
        Bytes r = I32(id * 3);
        r.resize(20, 'r');
        records.push_back(r);
      }
      TempFile tmp{TempPath("count.dat")};
      std::unique_ptr<OpenFile> file = WriteAndOpen(tmp, spec, records);
      ASSERT_TRUE(file);
      for (const bool backward : {false, true}) {
        const KeyRead read = ReadByKey(*file, 0, backward);
        EXPECT_EQ(read.end_status, btr::kStatusIoError) << backward;
        EXPECT_EQ(read.records.size(), static_cast<std::size_t>(kRecords + delta)) << backward;
      }
    }
  }
}

// The walk keeps one frame per index page on its path: a path deeper than any sound tree of
// the file (every interior page in one chain, each led on to the next by its first child, the
// last to a leaf) is damage, met on the way down.
TEST(WrittenKeyTest, IndexPathDeeperThanTheWalkHoldsAnswersDamage) {
  btrtest::FileSpec spec;
  spec.format = btrtest::Format::k5x;
  spec.page_size = 512;
  spec.record_length = 8;
  spec.index_page_entries = 2;  // two entries a page: many interior pages
  spec.keys = {{{Segment(0, 4, kTypeInteger)}}};
  std::vector<Bytes> records;
  for (int32_t id = 0; id < 600; ++id) records.push_back(Cat({I32(id), I32(~id)}));
  TempFile tmp{TempPath("deep.dat")};
  btrtest::WriteReport report;
  std::string error;
  ASSERT_TRUE(btrtest::WriteBtrieveFile(tmp.path, spec, records, &report, &error)) << error;
  std::fstream f(tmp.path, std::ios::in | std::ios::out | std::ios::binary);
  const Bytes image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto swapped32 = [&](uint64_t at) {
    return (uint32_t{image[at]} | uint32_t{image[at + 1]} << 8) << 16 |
           (uint32_t{image[at + 2]} | uint32_t{image[at + 3]} << 8);
  };
  // The index pages (the file has one key and no variable pages): numbered, no data mark; the
  // interior ones have a rightmost child. The root first.
  const uint32_t root = report.indexes.at(0).root;
  std::vector<uint32_t> chain = {root};
  uint32_t leaf = 0;
  for (uint32_t page = 1; (page + 1) * 512 <= image.size(); ++page) {
    const uint64_t at = uint64_t{page} * 512;
    if (page == root || swapped32(at) != page || (image[at + 5] & 0x80)) continue;
    if (swapped32(at + kIndexRightmostAt) != 0xFFFFFFFF)
      chain.push_back(page);
    else
      leaf = page;
  }
  ASSERT_GT(chain.size(), 60u);
  ASSERT_NE(leaf, 0u);
  chain.push_back(leaf);
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    const uint32_t to = chain[i + 1];
    const Bytes pointer = {static_cast<uint8_t>(to >> 16), static_cast<uint8_t>(to >> 24),
                           static_cast<uint8_t>(to), static_cast<uint8_t>(to >> 8)};
    f.seekp(static_cast<std::streamoff>(uint64_t{chain[i]} * 512 + kIndexHeader));
    f.write(reinterpret_cast<const char*>(pointer.data()), 4);
  }
  f.close();
  std::unique_ptr<OpenFile> file;
  ASSERT_EQ(OpenFile::Open(tmp.path, file), 0);
  Bytes r;
  EXPECT_EQ(Get(*file, btr::kOpGetFirst, 0, r), btr::kStatusIoError);
  // Get Last goes down the rightmost children, which the chain left as they were.
  EXPECT_EQ(Get(*file, btr::kOpGetLast, 0, r), 0);
  EXPECT_EQ(r, records.back());
}

// 5.x pages carry no count of their slots: a slot on the deleted chain and a slot past the
// page's fill (one never used) hold no record, even where the index still leads to them. The
// gets in key order before such a slot read; the get that needs it answers damage. A slot on
// the chain that looks never used (its pointer leads on inside the file, its other bytes are
// zero) does not end the page: the records after it are read in physical order.
TEST(WrittenKeyTest, FiveXSlotsOnTheDeletedChainOrPastThePageFillAreNoRecords) {
  struct Case {
    const char* name;
    std::vector<int> deleted;  // put on the deleted chain in this order; none: record 7 made
                               // to look never used
    bool zero_after_pointer;   // the first deleted slot's bytes after its pointer made zero
    int key;
    std::size_t read_before;
    std::size_t physical;
  };
  // 20 records in one page: key 0 (id + 1) << 16, key 1 100 - id (the walk of key 1 meets
  // records 19 down to 8 before record 7). A slot looks never used when its first 4 bytes,
  // taken as a pointer, lie inside the file and the rest is zero: key 0's bytes 00 00 08 00 of
  // record 7 do, so key 0 reads ids 0 to 6 and then meets the slot right after them.
  for (const Case& c :
       {Case{"deleted", {7}, false, 1, 12, 19}, Case{"never used", {}, false, 0, 7, 7},
        Case{"deleted, zero after the pointer", {12, 7}, true, 0, 7, 18},
        Case{"deleted chain that comes back to itself", {12, 7, 12}, false, 0, 0, 0}}) {
    SCOPED_TRACE(c.name);
    // A chain whose last link leads back onto it has no end: damage, not a shorter chain.
    const bool loops = !c.deleted.empty() && std::find(c.deleted.begin(), c.deleted.end() - 1,
                                                       c.deleted.back()) != c.deleted.end() - 1;
    btrtest::FileSpec spec;
    spec.format = btrtest::Format::k5x;
    spec.page_size = 1024;
    spec.record_length = 40;
    spec.keys = {{{Segment(0, 4, kTypeInteger)}}, {{Segment(4, 4, kTypeInteger)}}};
    std::vector<Bytes> records;
    for (int32_t id = 0; id < 20; ++id) {
      Bytes r = Cat({I32((id + 1) << 16), I32(100 - id)});
      r.resize(40, 'x');
      records.push_back(r);
    }
    TempFile tmp{TempPath("slots.dat")};
    ASSERT_TRUE(btrtest::WriteBtrieveFile(tmp.path, spec, records));
    // The FCR's first deleted slot (a swapped pointer at 0x10) and each slot on the chain lead
    // to the next; the last ends it.
    std::fstream f(tmp.path, std::ios::in | std::ios::out | std::ios::binary);
    const auto put_pointer = [&](uint64_t at, uint32_t to) {
      const Bytes pointer = {static_cast<uint8_t>(to >> 16), static_cast<uint8_t>(to >> 24),
                             static_cast<uint8_t>(to), static_cast<uint8_t>(to >> 8)};
      f.seekp(static_cast<std::streamoff>(at));
      f.write(reinterpret_cast<const char*>(pointer.data()), 4);
    };
    const std::string zeros(36, '\0');
    if (c.deleted.empty()) {
      // Record 7's bytes after its key 0 made zero: the writer writes no such slot itself.
      f.seekp(1024 + 6 + 7 * 40 + 4);
      f.write(zeros.data(), 36);
    }
    uint64_t link = 0x10;
    for (const int id : c.deleted) {
      const uint32_t slot = 1024 + 6 + static_cast<uint32_t>(id) * 40;
      put_pointer(link, slot);
      link = slot;
    }
    if (!c.deleted.empty()) {
      if (!loops) put_pointer(link, 0xFFFFFFFF);
      const std::size_t on_chain = c.deleted.size() - (loops ? 1 : 0);
      put_pointer(0x1A, static_cast<uint32_t>(20 - on_chain));  // the record count
      if (c.zero_after_pointer) {
        // The first on the chain: its pointer leads on to the next.
        const uint32_t slot = 1024 + 6 + static_cast<uint32_t>(c.deleted.front()) * 40;
        f.seekp(slot + 4);
        f.write(zeros.data(), 36);
      }
    }
    f.close();
    std::unique_ptr<OpenFile> file;
    ASSERT_EQ(OpenFile::Open(tmp.path, file), 0);
    const KeyRead read = ReadByKey(*file, c.key);
    EXPECT_EQ(read.end_status, btr::kStatusIoError);
    EXPECT_EQ(read.records.size(), c.read_before);
    // The physical order reads the slots in use; the page's end at a never-used slot leaves
    // records of the count unread.
    std::size_t physical = 0;
    EXPECT_EQ(file->ForEachRecord([&](RecordAddress, std::span<const uint8_t>) {
      ++physical;
      return true;
    }),
              c.deleted.empty() || loops ? btr::kStatusIoError : btr::kStatusSuccess);
    EXPECT_EQ(physical, c.physical);
  }
}

// Key values lie in the fixed part, so building the order reads no variable part: a record
// whose variable part is damaged costs only its own read. Before, that record made every get
// of every key answer 2 from the first on, while a physical pass read the records before it.
TEST(WrittenKeyTest, DamagedVariablePartCostsOnlyItsOwnRead) {
  btrtest::FileSpec spec;
  spec.page_size = 1024;
  spec.record_length = 8;
  spec.variable = true;
  spec.keys = {{{Segment(0, 4, kTypeInteger)}}};
  constexpr int32_t kRecords = 30, kDamaged = 17;
  spec.damage.variable_pointer_outside = kDamaged;
  std::vector<Bytes> records;
  for (int32_t id = 0; id < kRecords; ++id) {
    Bytes r = Cat({I32(id), I32(id * 7)});
    r.insert(r.end(), 50 + static_cast<std::size_t>(id), static_cast<uint8_t>('a' + id % 26));
    records.push_back(r);
  }
  TempFile tmp{TempPath("variable-damaged.dat")};
  ASSERT_TRUE(btrtest::WriteBtrieveFile(tmp.path, spec, records));
  std::unique_ptr<OpenFile> file;
  ASSERT_EQ(OpenFile::Open(tmp.path, file), 0);
  // The ids ascend in physical order, so the key order meets the damaged record as 18th both
  // ways round: forwards after 17 records, backwards after the 12 above it.
  const keytest::KeyRead forward = keytest::ReadByKey(*file, 0);
  EXPECT_EQ(forward.end_status, btr::kStatusIoError);
  ASSERT_EQ(forward.records.size(), std::size_t{kDamaged});
  for (int32_t i = 0; i < kDamaged; ++i) EXPECT_EQ(forward.records[i], records[i]) << i;
  // The failed get left the position on the last record read, not on the damaged one.
  Bytes record;
  ASSERT_EQ(keytest::Get(*file, btr::kOpGetPrevious, 0, record), 0);
  EXPECT_EQ(record, records[kDamaged - 2]);
  const keytest::KeyRead backward = keytest::ReadByKey(*file, 0, /*backward=*/true);
  EXPECT_EQ(backward.end_status, btr::kStatusIoError);
  EXPECT_EQ(backward.records.size(), std::size_t{kRecords - kDamaged - 1});
}

}  // namespace
}  // namespace btrfile
