// The cache of single pages under eviction: whatever the order of the reads (runs forwards and
// backwards, jumps, pages asked again, parts of pages), every page handed out holds the file's
// bytes of that page, and pages outside the file are refused; and what each pattern of reads
// costs in bytes read from the OS.
#include "btrfile/page_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "btrfile/page_source.h"
#include "tests/support/bytes_read.h"

namespace btrfile {
namespace {

constexpr uint32_t kPageSize = 512;
constexpr uint64_t kPages = 300;

// A file of kPages pages whose byte i of page p is (p * 7 + i) % 251.
class PatternFile : public testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() /
             ("btrcheck-page-cache-" + std::to_string(::getpid())))
                .string();
    {
      std::ofstream out(path_, std::ios::binary);
      for (uint64_t p = 0; p < kPages; ++p)
        for (uint32_t i = 0; i < kPageSize; ++i) out.put(static_cast<char>((p * 7 + i) % 251));
    }
    const int fd = ::open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    source_ = std::make_unique<PageSource>(fd, kPages * kPageSize);
    source_->SetPageSize(kPageSize);
  }
  void TearDown() override {
    source_.reset();
    std::filesystem::remove(path_);
  }
  static void ExpectBytesOf(uint64_t p, std::span<const uint8_t> bytes) {
    for (uint32_t i = 0; i < bytes.size(); i += 97)
      ASSERT_EQ(bytes[i], (p * 7 + i) % 251) << "page " << p << " byte " << i;
  }
  std::string path_;
  std::unique_ptr<PageSource> source_;
};

// Far fewer frames than pages; with one or two, every read but a repeated one hands a frame
// to another page.
class Eviction : public PatternFile, public testing::WithParamInterface<std::size_t> {};

TEST_P(Eviction, PagesHoldTheFilesBytes) {
  PageCache cache(*source_, GetParam() * kPageSize);
  std::vector<uint64_t> order;
  for (uint64_t p = 10; p < 120; ++p) order.push_back(p);  // a run forwards
  for (uint64_t p = 250; p-- > 150;) order.push_back(p);   // and backwards
  std::mt19937 random(5);
  for (int i = 0; i < 3000; ++i) {
    const uint64_t p = random() % kPages;
    order.push_back(p);
    if (i % 3 == 0) order.push_back(p);  // asked again at once
    if (i % 5 == 0) order.push_back((p + 1) % kPages);
  }
  for (std::size_t n = 0; n < order.size(); ++n) {
    const uint64_t p = order[n];
    std::span<const uint8_t> bytes;
    if (n % 4 == 1) {
      // The first part of a page only, as a record read by key asks for it.
      const std::size_t length = 1 + random() % kPageSize;
      ASSERT_TRUE(cache.Prefix(p, length, bytes)) << p;
      ASSERT_GE(bytes.size(), length);
      ASSERT_LE(bytes.size(), kPageSize);
    } else {
      ASSERT_TRUE(cache.Page(p, bytes)) << p;
      ASSERT_EQ(bytes.size(), kPageSize);
    }
    ExpectBytesOf(p, bytes);
  }
  EXPECT_LT(cache.reads(), order.size());
  std::span<const uint8_t> bytes;
  EXPECT_FALSE(cache.Page(kPages, bytes));
  EXPECT_FALSE(cache.Page(UINT64_MAX, bytes));
  EXPECT_FALSE(cache.Prefix(kPages, 1, bytes));
}

INSTANTIATE_TEST_SUITE_P(Frames, Eviction, testing::Values(1, 2, 20));

// The program runs twice, the second time with pread only: each run reads on the path it was
// given, where a temporary file can always be mapped.
TEST_F(PatternFile, ReadsOnThePathTheRunAsksFor) {
  const char* path = std::getenv("BTRCHECK_TEST_READ_PATH");
  const bool pread_only = path != nullptr && std::string(path) == "pread";
  EXPECT_EQ(source_->mapped(), !pread_only);
}

// What a pattern of reads costs: each read of a page (or of its first `length` bytes, when
// `length` is not 0) in turn, and the bytes the OS then handed over in all: read with pread,
// and when single pages are copied out of a mapping (runs are still read).
struct CostCase {
  const char* name;
  std::vector<std::pair<uint64_t, std::size_t>> reads;
  uint64_t bytes;
  uint64_t mapped_bytes;
};

void PrintTo(const CostCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadCost : public PatternFile, public testing::WithParamInterface<CostCase> {};

TEST_P(ReadCost, ReadsCostThePagesTheyNeed) {
  const CostCase& c = GetParam();
  PageCache cache(*source_, 100 * kPageSize);
  const std::optional<btrtest::ReadCount> start = btrtest::CountBytesRead();
  if (!start) GTEST_SKIP() << "the kernel counts no bytes read here";
  for (const auto& [page, length] : c.reads) {
    std::span<const uint8_t> bytes;
    ASSERT_TRUE(length == 0 ? cache.Page(page, bytes) : cache.Prefix(page, length, bytes));
    ExpectBytesOf(page, bytes);
  }
  EXPECT_EQ(btrtest::BytesReadSince(*start), source_->mapped() ? c.mapped_bytes : c.bytes);
}

// Runs are a quarter of the cache: 25 pages.
INSTANTIATE_TEST_SUITE_P(
    Patterns, ReadCost,
    testing::Values(
        CostCase{"OnePage", {{5, 0}}, kPageSize, 0},
        CostCase{"AskedAgain", {{5, 0}, {5, 0}, {5, 100}}, kPageSize, 0},
        // A record's data page and a variable page next to it, for record after record.
        CostCase{"PagesAndTheirNeighbours",
                 {{5, 0}, {6, 0}, {40, 0}, {41, 0}, {90, 0}, {89, 0}},
                 6 * kPageSize,
                 0},
        // The third page in a row reads a run, the run goes on from its end.
        CostCase{"RunForwards",
                 {{5, 0}, {6, 0}, {7, 0}, {31, 0}, {32, 0}},
                 (2 + 25 + 25) * kPageSize,
                 (25 + 25) * kPageSize},
        CostCase{"RunBackwards", {{60, 0}, {59, 0}, {58, 0}}, (2 + 25) * kPageSize, 25 * kPageSize},
        CostCase{"Prefixes", {{5, 100}, {9, 30}, {5, 60}}, 130, 0},
        CostCase{"PrefixThenTheWholePage", {{5, 100}, {5, 0}, {5, 200}}, 100 + kPageSize, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace btrfile
