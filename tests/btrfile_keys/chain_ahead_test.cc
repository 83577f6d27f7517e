// Walks by a key of long linked-duplicate chains, where the walk chases the chains ahead of it:
// what it reads and every status it gives are those of a walk that reads without the mapping
// (and so without the chase), over sound chains, damaged links and a file cut short under it.
// On the pread run of the program both walks read without the mapping.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "btrfile/chain_ahead.h"
#include "btrfile/key_spec.h"
#include "btrfile/open_file.h"
#include "btrfile/physical_order.h"
#include "btrieve/engine_api.h"
#include "platform/mapped_file.h"
#include "tests/btrfile_keys/key_reader.h"
#include "tests/support/btr_writer.h"
#include "tests/support/test_directory.h"

namespace btrfile {
namespace {

using Bytes = std::vector<uint8_t>;

// 40 values over 2400 records of 200 bytes, value i % 40: 40 chains of 60 records, the members
// of a chain 40 records (about 2 pages) apart, all 40 entries in one leaf.
constexpr uint32_t kValues = 40;
constexpr uint32_t kRecords = 2400;
constexpr uint16_t kRecordLength = 200;

// A get after another, its status and record, as far as a walk goes: to the first status
// other than 0, and two gets more (one back the way it came).
struct Walked {
  std::vector<int16_t> statuses;
  std::vector<Bytes> records;
  bool operator==(const Walked&) const = default;
};

Walked Walk(OpenFile& file, bool backward) {
  Walked out;
  Bytes record;
  int16_t status = keytest::Get(file, backward ? btr::kOpGetLast : btr::kOpGetFirst, 0, record);
  for (uint32_t n = 0; n < 2 * kRecords; ++n) {
    out.statuses.push_back(status);
    out.records.push_back(status == 0 ? record : Bytes{});
    if (status != 0) break;
    status = keytest::Get(file, backward ? btr::kOpGetPrevious : btr::kOpGetNext, 0, record);
  }
  for (const uint16_t op : {backward ? btr::kOpGetPrevious : btr::kOpGetNext,
                            backward ? btr::kOpGetNext : btr::kOpGetPrevious}) {
    record.clear();
    out.statuses.push_back(keytest::Get(file, op, 0, record));
    out.records.push_back(out.statuses.back() == 0 ? record : Bytes{});
  }
  return out;
}

// The walk of `path` without the mapping, for what the walk must give.
Walked WalkUnmapped(const std::string& path, bool backward) {
  const bool allowed = plat::FileMappingAllowed();
  plat::AllowFileMapping(false);
  std::unique_ptr<OpenFile> file;
  Walked out;
  if (OpenFile::Open(path, file) == 0) out = Walk(*file, backward);
  plat::AllowFileMapping(allowed);
  return out;
}

void PutSwapped32(Bytes& image, uint64_t at, uint32_t value) {
  image.at(at) = static_cast<uint8_t>(value >> 16);
  image.at(at + 1) = static_cast<uint8_t>(value >> 24);
  image.at(at + 2) = static_cast<uint8_t>(value);
  image.at(at + 3) = static_cast<uint8_t>(value >> 8);
}

// Writes `records` records of kRecordLength bytes to `path`, record i holding key value
// i % `values` and i itself after it: `values` chains, each in the order of the file, its
// members `values` records apart. The file's page size and index pages go to `spec`, `report`.
bool WriteChains(const std::string& path, uint32_t values, uint32_t records,
                 btrtest::FileSpec& spec, btrtest::WriteReport* report) {
  spec.record_length = kRecordLength;
  btrtest::SegmentSpec key;
  key.offset = 0, key.length = 2, key.type = kTypeUnsignedBinary;
  key.flags = kKeyExtendedType | kKeyDuplicates;
  spec.keys = {{{key}}};
  std::vector<Bytes> all;
  for (uint32_t i = 0; i < records; ++i) {
    Bytes r(kRecordLength, static_cast<uint8_t>(1 + i % 250));
    const uint16_t value = static_cast<uint16_t>(i % values);
    std::memcpy(r.data(), &value, 2);
    std::memcpy(r.data() + 2, &i, 4);
    all.push_back(std::move(r));
  }
  std::string error;
  const bool written = btrtest::WriteBtrieveFile(path, spec, all, report, &error);
  EXPECT_TRUE(written) << error;
  return written;
}

class ChainAheadWalk : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = btrtest::FreshTestDirectory("btrcheck-chains");
    path_ = (dir_ / "chains.dbt").string();
    btrtest::FileSpec spec;
    btrtest::WriteReport report;
    ASSERT_TRUE(WriteChains(path_, kValues, kRecords, spec, &report));
    ASSERT_EQ(report.indexes.at(0).pages, 1u);
    page_size_ = spec.page_size;
    std::ifstream in(path_, std::ios::binary);
    image_.assign(std::istreambuf_iterator<char>(in), {});
    // Where each record's chain links lie in the file, in physical order (record i at [i]).
    std::unique_ptr<OpenFile> file;
    ASSERT_EQ(OpenFile::Open(path_, file), 0);
    const std::size_t links = file->layout().keys[0].duplicate_pointer_offset;
    file->ForEachRecord([&](RecordAddress address, std::span<const uint8_t>) {
      uint64_t page = 0;
      EXPECT_EQ(file->physical_order().MapLogical(static_cast<uint32_t>(address / page_size_),
                                                  kPageTypeData, page),
                0);
      addresses_.push_back(static_cast<uint32_t>(address));
      links_.push_back(page * page_size_ + address % page_size_ + links);
      return true;
    });
    ASSERT_EQ(links_.size(), kRecords);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Rewrite(const Bytes& image) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
  }

  std::filesystem::path dir_;
  std::string path_;
  Bytes image_;
  uint16_t page_size_ = 0;
  std::vector<uint32_t> addresses_;
  std::vector<uint64_t> links_;  // file offset of record i's previous link; its next one follows
};

TEST_F(ChainAheadWalk, SoundChainsReadAsWithoutTheChaseBothWays) {
  for (const bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    std::unique_ptr<OpenFile> file;
    ASSERT_EQ(OpenFile::Open(path_, file), 0);
    const uint64_t steps = ChainAhead::StepsOnThisThread();
    const Walked walked = Walk(*file, backward);
    ASSERT_EQ(walked.statuses.size(), kRecords + 3);
    EXPECT_EQ(walked.statuses[kRecords], btr::kStatusEndOfFile);
    // Chain by chain in the key's order, each chain in the order of the file (backwards: all
    // reversed).
    for (uint32_t place = 0; place < kRecords; ++place) {
      const uint32_t forward = backward ? kRecords - 1 - place : place;
      const uint32_t expected =
          (forward % (kRecords / kValues)) * kValues + forward / (kRecords / kValues);
      uint32_t i = 0;
      std::memcpy(&i, walked.records[place].data() + 2, 4);
      ASSERT_EQ(i, expected) << place;
    }
    EXPECT_EQ(walked, WalkUnmapped(path_, backward));
    // On the mapped run the chains were chased ahead: nearly every record once.
    if (plat::FileMappingAllowed()) {
      EXPECT_GT(ChainAhead::StepsOnThisThread() - steps, kRecords / 2);
      EXPECT_LT(ChainAhead::StepsOnThisThread() - steps, 2 * kRecords);
    }
  }
}

// Damage to one link of the chain of the entry `chain` places into the key's order (0: the one
// a walk meets first, chased by the walk's own lane; later ones are chased ahead of the walk),
// at its member `member`.
struct LinkDamage {
  const char* name;
  uint32_t chain;
  uint32_t member;
  bool next;  // the next link, else the previous one
  enum Kind {
    kFarPage,
    kNotASlot,
    kFcr,
    kBackToTheHead,
    kOtherChain,
    kNone,
    kPastTheLastPage
  } kind;
};

class DamagedLinks : public ChainAheadWalk, public testing::WithParamInterface<LinkDamage> {};

TEST_P(DamagedLinks, GiveTheStatusesAndRecordsOfAWalkWithoutTheChase) {
  const LinkDamage& d = GetParam();
  // Record i is member i / kValues of the chain of value i % kValues.
  const uint32_t at = d.member * kValues + d.chain;
  const uint32_t head = d.chain;
  uint32_t value = 0;
  switch (d.kind) {
    case LinkDamage::kFarPage:  // a slot of a logical page far past the file's
      value = 0x7FFF0u * page_size_ + 6;
      break;
    case LinkDamage::kNotASlot:
      value = addresses_[at + kValues] + 1;
      break;
    case LinkDamage::kFcr:
      value = 6;
      break;
    case LinkDamage::kBackToTheHead:
      value = addresses_[head];
      break;
    case LinkDamage::kOtherChain:
      value = addresses_[at + kValues + 1];
      break;
    case LinkDamage::kNone:
      value = 0xFFFFFFFF;
      break;
    case LinkDamage::kPastTheLastPage:  // the first slot of the logical page after the last
      value = (addresses_.back() / page_size_ + 1) * page_size_ + 6;
      break;
  }
  Bytes image = image_;
  PutSwapped32(image, links_[at] + (d.next ? 4 : 0), value);
  Rewrite(image);
  for (const bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    std::unique_ptr<OpenFile> file;
    ASSERT_EQ(OpenFile::Open(path_, file), 0);
    const Walked walked = Walk(*file, backward);
    EXPECT_EQ(walked, WalkUnmapped(path_, backward));
    EXPECT_NE(walked.statuses.size(), kRecords + 3) << "the damage went unnoticed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, DamagedLinks,
    testing::Values(LinkDamage{"OwnChainFarPage", 0, 10, true, LinkDamage::kFarPage},
                    LinkDamage{"OwnChainLoops", 0, 30, true, LinkDamage::kBackToTheHead},
                    LinkDamage{"AheadFarPage", 5, 10, true, LinkDamage::kFarPage},
                    LinkDamage{"AheadNotASlot", 5, 20, true, LinkDamage::kNotASlot},
                    LinkDamage{"AheadIntoTheFcr", 6, 1, true, LinkDamage::kFcr},
                    LinkDamage{"AheadLoops", 7, 40, true, LinkDamage::kBackToTheHead},
                    LinkDamage{"AheadLeadsIntoAnotherChain", 8, 3, true, LinkDamage::kOtherChain},
                    LinkDamage{"AheadEndsEarly", 9, 12, true, LinkDamage::kNone},
                    LinkDamage{"AheadPastTheLastPage", 10, 2, true, LinkDamage::kPastTheLastPage},
                    LinkDamage{"AheadPreviousFarPage", 12, 50, false, LinkDamage::kFarPage},
                    LinkDamage{"AheadPreviousLoops", 13, 45, false, LinkDamage::kBackToTheHead},
                    LinkDamage{"LastChainFarPage", kValues - 1, 30, true, LinkDamage::kFarPage}),
    [](const testing::TestParamInfo<LinkDamage>& info) { return std::string(info.param.name); });

TEST_F(ChainAheadWalk, AFileCutShortUnderTheChaseCostsTheWalkAReadErrorAndNothingElse) {
  const std::string whole_path = (dir_ / "whole.dbt").string();
  std::filesystem::copy_file(path_, whole_path);
  const Walked whole = WalkUnmapped(whole_path, false);
  ASSERT_EQ(whole.statuses.size(), kRecords + 3);
  // Half of every chain goes, from record kCut on: the first chain's member 30. The chase,
  // ahead of the walk along its chain, meets the cut first.
  constexpr uint32_t kCut = kRecords / 2;
  std::unique_ptr<OpenFile> file;
  ASSERT_EQ(OpenFile::Open(path_, file), 0);
  Bytes record;
  ASSERT_EQ(keytest::Get(*file, btr::kOpGetFirst, 0, record), 0);
  const uint64_t faults = ChainAhead::FaultsOnThisThread();
  ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(links_[kCut] / page_size_ * page_size_)),
            0);
  std::size_t place = 1;
  int16_t status = 0;
  for (; place < kRecords; ++place) {
    status = keytest::Get(*file, btr::kOpGetNext, 0, record);
    if (status != 0) break;
    ASSERT_EQ(record, whole.records[place]) << place;
  }
  EXPECT_EQ(status, btr::kStatusIoError);
  EXPECT_EQ(place, kCut / kValues);
  EXPECT_EQ(keytest::Get(*file, btr::kOpGetNext, 0, record), btr::kStatusIoError);
  if (plat::FileMappingAllowed()) {
    EXPECT_EQ(ChainAhead::FaultsOnThisThread(), faults + 1);
  }
}

// Chains longer than the rounds that fill the lanes in one get: no get chases more than its
// bound (the lanes are filled over the next gets), and the walk reads what it reads without
// the chase. A get that chased 15 rings full at once took 60 ms on a large file, which a stop
// had to wait for.
TEST(ChainAheadBound, NoGetChasesMoreThanItsRoundsOfTheLanes) {
  constexpr uint32_t kLongValues = 20, kLongRecords = 20 * 300;  // 20 chains of 300
  const std::filesystem::path dir = btrtest::FreshTestDirectory("btrcheck-long-chains");
  const std::string path = (dir / "long.dbt").string();
  btrtest::FileSpec spec;
  ASSERT_TRUE(WriteChains(path, kLongValues, kLongRecords, spec, nullptr));
  std::unique_ptr<OpenFile> file;
  ASSERT_EQ(OpenFile::Open(path, file), 0);
  std::size_t read = 0;
  uint64_t most = 0, all = 0;
  Bytes record;
  for (uint16_t op = btr::kOpGetFirst;; op = btr::kOpGetNext) {
    const uint64_t before = ChainAhead::StepsOnThisThread();
    const int16_t status = keytest::Get(*file, op, 0, record);
    const uint64_t steps = ChainAhead::StepsOnThisThread() - before;
    most = std::max(most, steps), all += steps;
    if (status != 0) break;
    uint32_t i = 0;
    std::memcpy(&i, record.data() + 2, 4);
    // Chain by chain in the key's order, each in the order of the file.
    ASSERT_EQ(i, (read % 300) * kLongValues + read / 300) << read;
    ++read;
  }
  ASSERT_EQ(read, kLongRecords);
  // A round steps each lane once; the walk's own lane may need its lead of 24 on top.
  EXPECT_LE(most, 2 * (ChainAhead::kLanes * ChainAhead::kFillRoundsPerCall + 24));
  if (plat::FileMappingAllowed()) {
    EXPECT_GT(all, 0u);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace btrfile
