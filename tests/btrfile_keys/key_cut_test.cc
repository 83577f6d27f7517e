// A pass by key over a file that another process cuts short, and grows back, while it reads:
// the records before the cut read as they are, the first record past it costs status 2 and
// nothing else, and once the file is whole again the pass goes on. The program runs these on
// both read paths (the mapping and pread), which must answer alike.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// 31 data pages of 4 records. The key visits the pages 7 apart (page 7k mod 31 at place k of
// its order), so that no miss goes on from the one before and the page caches read one page
// at a time: what the pass reads is what it asks for. The index is one page, read by Get First
// and held from then on; it lies past the data, and the cut takes it too.
constexpr uint32_t kDataPages = 31;
constexpr uint32_t kPerPage = 4;
constexpr uint16_t kRecordLength = 1000;
constexpr uint32_t kCutPage = 30;  // data page; place 22 of the order is the first on it
constexpr std::size_t kFirstPastTheCut = 22;

class KeyPassCutShort : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = btrtest::FreshTestDirectory("btrcheck-cut");
    path_ = (dir_ / "cut.dbt").string();
    btrtest::FileSpec spec;
    spec.record_length = kRecordLength;
    btrtest::SegmentSpec key;
    key.offset = 0, key.length = 4, key.flags = kKeyExtendedType, key.type = kTypeUnsignedBinary;
    spec.keys = {{{key}}};
    std::vector<Bytes> records;
    for (uint32_t i = 0; i < kDataPages * kPerPage; ++i) {
      const uint32_t page = i / kPerPage, slot = i % kPerPage;
      const uint32_t place = slot * kDataPages + (9 * page) % kDataPages;  // 9 = 1/7 mod 31
      Bytes r(kRecordLength, static_cast<uint8_t>(1 + i % 200));
      std::memcpy(r.data(), &place, 4);
      records.push_back(std::move(r));
    }
    btrtest::WriteReport report;
    std::string error;
    ASSERT_TRUE(btrtest::WriteBtrieveFile(path_, spec, records, &report, &error)) << error;
    ASSERT_EQ(report.first_record_of_data_page.size(), kDataPages);
    ASSERT_EQ(report.first_record_of_data_page[1], kPerPage);
    ASSERT_EQ(report.indexes.at(0).pages, 1u);
    std::ifstream in(path_, std::ios::binary);
    image_.assign(std::istreambuf_iterator<char>(in), {});
    std::unique_ptr<OpenFile> intact;
    ASSERT_EQ(OpenFile::Open(path_, intact), 0);
    whole_ = keytest::ReadByKey(*intact, 0);
    ASSERT_EQ(whole_.records.size(), records.size());
    ASSERT_EQ(whole_.end_status, btr::kStatusEndOfFile);
    // The byte the cut falls on: the start of data page kCutPage, past every page before it.
    std::vector<uint64_t> pages;
    intact->ForEachRecord([&](RecordAddress address, std::span<const uint8_t>) {
      uint64_t p = 0;
      EXPECT_EQ(intact->physical_order().MapLogical(static_cast<uint32_t>(address / spec.page_size),
                                                    kPageTypeData, p),
                0);
      if (pages.empty() || pages.back() != p) pages.push_back(p);
      return true;
    });
    ASSERT_EQ(pages.size(), kDataPages);
    for (uint32_t j = 0; j + 1 < kDataPages; ++j) ASSERT_LT(pages[j], pages[kCutPage]);
    cut_at_ = pages[kCutPage] * spec.page_size;
    // The passes of the tests on a file of their own, whose caches hold nothing yet.
    ASSERT_EQ(OpenFile::Open(path_, file_), 0);
  }
  void TearDown() override {
    file_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Cuts the file at `bytes` from another process.
  void CutFromAnotherProcess(uint64_t bytes) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(::truncate(path_.c_str(), static_cast<off_t>(bytes)) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  void GrowBack() {
    const int fd = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, image_.data(), image_.size(), 0), static_cast<ssize_t>(image_.size()));
    ::close(fd);
  }

  std::filesystem::path dir_;
  std::string path_;
  Bytes image_;
  std::unique_ptr<OpenFile> file_;
  keytest::KeyRead whole_;
  uint64_t cut_at_ = 0;
};

TEST_F(KeyPassCutShort, RecordsBeforeTheCutReadTheFirstPastItFailsThenTheFileGrowsBack) {
  Bytes record;
  ASSERT_EQ(keytest::Get(*file_, btr::kOpGetFirst, 0, record), 0);
  EXPECT_EQ(record, whole_.records[0]);
  CutFromAnotherProcess(cut_at_);
  for (std::size_t place = 1; place < kFirstPastTheCut; ++place) {
    ASSERT_EQ(keytest::Get(*file_, btr::kOpGetNext, 0, record), 0) << place;
    ASSERT_EQ(record, whole_.records[place]) << place;
  }
  EXPECT_EQ(keytest::Get(*file_, btr::kOpGetNext, 0, record), btr::kStatusIoError);
  EXPECT_EQ(keytest::Get(*file_, btr::kOpGetNext, 0, record), btr::kStatusIoError);  // again
  // Whole again: the pass goes on from where it stood, and a new one reads every record.
  GrowBack();
  for (std::size_t place = kFirstPastTheCut; place < whole_.records.size(); ++place) {
    ASSERT_EQ(keytest::Get(*file_, btr::kOpGetNext, 0, record), 0) << place;
    ASSERT_EQ(record, whole_.records[place]) << place;
  }
  EXPECT_EQ(keytest::Get(*file_, btr::kOpGetNext, 0, record), btr::kStatusEndOfFile);
  const keytest::KeyRead again = keytest::ReadByKey(*file_, 0);
  EXPECT_EQ(again.records, whole_.records);
  EXPECT_EQ(again.end_status, btr::kStatusEndOfFile);
}

// Passes by key while another thread cuts the file short and writes it back, over and over:
// every get answers 0, 2 or 9, every record read is the one at its place, and nothing else
// happens (in the sanitizer build too).
TEST_F(KeyPassCutShort, PassesWhileTheFileIsCutAndGrownBackAgainAndAgain) {
  std::atomic<bool> done{false};
  std::thread cutter([&] {
    for (int round = 0; round < 100 && !done.load(); ++round) {
      if (::truncate(path_.c_str(), static_cast<off_t>(cut_at_ - 8 * 4096 * (round % 3))) != 0)
        break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      const int fd = ::open(path_.c_str(), O_WRONLY);
      if (fd < 0) break;
      const bool written =
          ::pwrite(fd, image_.data(), image_.size(), 0) == static_cast<ssize_t>(image_.size());
      ::close(fd);
      if (!written) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int failed = 0, completed = 0;
  for (int pass = 0; pass < 300; ++pass) {
    std::size_t place = 0;
    Bytes record;
    int16_t status = keytest::Get(*file_, btr::kOpGetFirst, 0, record);
    for (int tries = 0; tries < 100000; ++tries) {
      ASSERT_TRUE(status == 0 || status == btr::kStatusIoError || status == btr::kStatusEndOfFile)
          << status;
      if (status == btr::kStatusEndOfFile) break;
      if (status == 0) {
        ASSERT_LT(place, whole_.records.size());
        ASSERT_EQ(record, whole_.records[place]) << place;
        ++place;
      } else {
        ++failed;
      }
      // Get First again while no record has been read, else on from the place reached.
      status = keytest::Get(*file_, place == 0 ? btr::kOpGetFirst : btr::kOpGetNext, 0, record);
    }
    if (status == btr::kStatusEndOfFile) {
      EXPECT_EQ(place, whole_.records.size());
      ++completed;
    }
  }
  done = true;
  cutter.join();
  EXPECT_GT(completed, 0);
  // The file is whole again: a pass reads it all.
  EXPECT_EQ(keytest::ReadByKey(*file_, 0).records, whole_.records);
  RecordProperty("gets_failed", failed);
}

// Two passes of the file side by side, each on a reader of its own as a run of several workers
// reads them: they share one mapping, made at the first get and undone when the last reader
// closes. Cut short under both, each pass reads the records before the cut and fails at the
// first past it, on its own thread, and each goes on once the file is whole again.
TEST_F(KeyPassCutShort, PassesSideBySideShareOneMappingAndEachFailsAtTheCut) {
  const bool mapped = plat::FileMappingAllowed();
  const uint64_t made = plat::MappingsMade(), held = plat::MappingsHeld();
  std::unique_ptr<OpenFile> second;
  ASSERT_EQ(OpenFile::Open(path_, second), 0);
  Bytes record;
  for (OpenFile* pass : {file_.get(), second.get()}) {
    ASSERT_EQ(keytest::Get(*pass, btr::kOpGetFirst, 0, record), 0);
    EXPECT_EQ(record, whole_.records[0]);
  }
  EXPECT_EQ(plat::MappingsMade() - made, mapped ? 1u : 0u);
  EXPECT_EQ(plat::MappingsHeld() - held, mapped ? 1u : 0u);
  CutFromAnotherProcess(cut_at_);
  const auto read_on = [&](OpenFile& pass, std::size_t from, std::size_t to,
                           std::vector<int16_t>& statuses, std::vector<Bytes>& records) {
    for (std::size_t place = from; place < to; ++place) {
      Bytes r;
      statuses.push_back(keytest::Get(pass, btr::kOpGetNext, 0, r));
      records.push_back(std::move(r));
    }
  };
  std::vector<int16_t> statuses[2];
  std::vector<Bytes> records[2];
  {
    // To one past the cut, and once more.
    std::thread other([&] { read_on(*second, 1, kFirstPastTheCut + 2, statuses[1], records[1]); });
    read_on(*file_, 1, kFirstPastTheCut + 2, statuses[0], records[0]);
    other.join();
  }
  for (int p = 0; p < 2; ++p) {
    SCOPED_TRACE(p);
    ASSERT_EQ(statuses[p].size(), kFirstPastTheCut + 1);
    for (std::size_t place = 1; place < kFirstPastTheCut; ++place) {
      ASSERT_EQ(statuses[p][place - 1], 0) << place;
      ASSERT_EQ(records[p][place - 1], whole_.records[place]) << place;
    }
    EXPECT_EQ(statuses[p][kFirstPastTheCut - 1], btr::kStatusIoError);
    EXPECT_EQ(statuses[p][kFirstPastTheCut], btr::kStatusIoError);
  }
  GrowBack();
  for (int p = 0; p < 2; ++p) {
    statuses[p].clear(), records[p].clear();
    read_on(p == 0 ? *file_ : *second, kFirstPastTheCut, whole_.records.size() + 1, statuses[p],
            records[p]);
    ASSERT_EQ(statuses[p].back(), btr::kStatusEndOfFile);
    records[p].pop_back();
    EXPECT_EQ(records[p],
              std::vector<Bytes>(whole_.records.begin() + kFirstPastTheCut, whole_.records.end()));
  }
  EXPECT_EQ(plat::MappingsMade() - made, mapped ? 1u : 0u);
  // Undone with the last of its readers.
  file_.reset();
  EXPECT_EQ(plat::MappingsHeld() - held, mapped ? 1u : 0u);
  second.reset();
  EXPECT_EQ(plat::MappingsHeld(), held);
}

// After a whole pass by key, the physical pass of the same reader (as --order all reads them)
// copies its chunks out of the mapping. A file cut short before it costs the physical pass what
// it costs a reader without the mapping: the same records, and status 2 at the same step.
TEST_F(KeyPassCutShort, APhysicalPassAfterAPassByKeyFailsAtTheCutAsWithoutTheMapping) {
  const bool mapped = plat::FileMappingAllowed();
  std::unique_ptr<OpenFile> plain;
  plat::AllowFileMapping(false);
  ASSERT_EQ(OpenFile::Open(path_, plain), 0);
  plat::AllowFileMapping(mapped);
  ASSERT_EQ(keytest::ReadByKey(*file_, 0).records.size(), whole_.records.size());
  CutFromAnotherProcess(cut_at_);
  const auto steps = [](OpenFile& file) {
    std::vector<std::pair<int16_t, Bytes>> out;
    for (uint16_t op = btr::kOpStepFirst;; op = btr::kOpStepNext) {
      Bytes r(kRecordLength);
      uint32_t length = kRecordLength;
      const int16_t status = file.Step(op, r.data(), &length);
      r.resize(status == 0 ? length : 0);
      out.emplace_back(status, std::move(r));
      if (status != 0 || out.size() > 2 * kDataPages * kPerPage) return out;
    }
  };
  const uint64_t faults = plat::GuardedFaults();
  const auto read = steps(*file_);
  if (mapped) {
    EXPECT_GT(plat::GuardedFaults(), faults);  // the chunk met the cut in the mapping
  }
  EXPECT_EQ(read, steps(*plain));
  ASSERT_FALSE(read.empty());
  EXPECT_EQ(read.back().first, btr::kStatusIoError);
  EXPECT_EQ(read.size() - 1, std::size_t{kCutPage} * kPerPage);
}

}  // namespace
}  // namespace btrfile
