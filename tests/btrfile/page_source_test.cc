// The page cache under sequential passes: every page comes back with its own bytes, forwards
// and backwards across the read-ahead chunks, while a pass keeps only a couple of chunks, so
// that its reads cycle through buffers that stay in the processor's cache.
#include "btrfile/page_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kPageSize = 4096;
constexpr uint64_t kPages = 1000;  // 4 MB: more than the cache may hold

// A file whose page p holds p in its first 8 bytes and (p & 0xFF) in the rest.
class PagedFile {
 public:
  PagedFile() {
    char name[] = "/tmp/btrcheck-pages-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    std::vector<uint8_t> page(kPageSize);
    for (uint64_t p = 0; p < kPages; ++p) {
      std::fill(page.begin(), page.end(), static_cast<uint8_t>(p));
      std::copy_n(reinterpret_cast<const uint8_t*>(&p), sizeof p, page.begin());
      EXPECT_EQ(::pwrite(fd_, page.data(), page.size(), static_cast<off_t>(p * kPageSize)),
                static_cast<ssize_t>(kPageSize));
    }
  }
  // Cuts the file to `bytes`; sources made before or after still take it for whole.
  void Cut(uint64_t bytes) const { EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(bytes)), 0); }
  ~PagedFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // A source on a descriptor of its own, which it closes.
  std::unique_ptr<btrfile::PageSource> Source() const {
    auto source =
        std::make_unique<btrfile::PageSource>(::open(path_.c_str(), O_RDONLY), kPages * kPageSize);
    source->SetPageSize(kPageSize);
    return source;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

bool Holds(std::span<const uint8_t> page, uint64_t p) {
  uint64_t number = 0;
  std::copy_n(page.begin(), sizeof number, reinterpret_cast<uint8_t*>(&number));
  return page.size() == kPageSize && number == p &&
         std::all_of(page.begin() + sizeof number, page.end(),
                     [&](uint8_t b) { return b == static_cast<uint8_t>(p); });
}

TEST(PageSource, PassesReadEveryPageThroughAFewBuffers) {
  struct Case {
    const char* what;
    std::vector<uint64_t> pages;
    // 0: the default; 1 lets go of every chunk before the next is read, whose buffer then
    // comes from a chunk of another size.
    std::size_t chunk_bytes = 0;
  };
  std::vector<uint64_t> forward(kPages), backward(kPages), there_and_back;
  for (uint64_t p = 0; p < kPages; ++p) forward[p] = p, backward[p] = kPages - 1 - p;
  there_and_back.assign(forward.begin(), forward.begin() + 600);
  there_and_back.insert(there_and_back.end(), backward.begin() + 400, backward.end());
  const Case cases[] = {
      {"forwards", forward},
      {"backwards", backward},
      {"forwards, then back to the start", there_and_back},
      {"forwards, in a cache of one chunk", forward, 1},
      {"backwards, in a cache of one chunk", backward, 1},
  };
  const PagedFile file;
  for (const Case& c : cases) {
    btrfile::PageSource::SetCacheLimitsForTesting(c.chunk_bytes, 0);
    auto source = file.Source();
    btrfile::PageSource::SetCacheLimitsForTesting(0, 0);
    std::size_t most_cached = 0;
    for (uint64_t p : c.pages) {
      std::span<const uint8_t> page;
      ASSERT_TRUE(source->Page(p, page)) << c.what << ", page " << p;
      ASSERT_TRUE(Holds(page, p)) << c.what << ", page " << p;
      most_cached = std::max(most_cached, source->cached_bytes());
    }
    // Two read-ahead chunks of 128 KiB, and the 32 KiB blocks read where the pass started and
    // where it turned, before the reading was seen to go on in one direction.
    EXPECT_LE(most_cached, 2 * 128 * 1024 + 2 * 32 * 1024) << c.what;
  }
}

// A file cut short since its size was taken (in the middle of a page): the pages it still
// holds read as before; a page it holds no longer, or only in part, is refused, not taken from
// what a buffer held before. By the read-ahead chunks, by the single pages of random reads,
// and by random reads after a pass whose chunks they look in first.
TEST(PageSource, PagesPastAFileCutShortAreRefused) {
  constexpr uint64_t kKept = 500;
  enum class Mode { kChunks, kSinglePages, kSinglePagesAfterAPass };
  const PagedFile file;
  file.Cut(kKept * kPageSize + 100);
  std::vector<uint64_t> forward(kPages), backward(kPages);
  for (uint64_t p = 0; p < kPages; ++p) forward[p] = p, backward[p] = kPages - 1 - p;
  const auto read_all = [](btrfile::PageSource& source, const std::vector<uint64_t>& order) {
    for (const uint64_t p : order) {
      std::span<const uint8_t> page;
      const bool read = source.Page(p, page);
      ASSERT_EQ(read, p < kKept) << "page " << p;
      if (read) {
        ASSERT_TRUE(Holds(page, p)) << "page " << p;
      }
    }
  };
  for (const Mode mode : {Mode::kChunks, Mode::kSinglePages, Mode::kSinglePagesAfterAPass}) {
    for (const auto* order : {&forward, &backward}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(mode) << ", "
                                      << (order == &forward ? "forwards" : "backwards"));
      auto source = file.Source();
      if (mode == Mode::kSinglePagesAfterAPass) read_all(*source, forward);
      std::optional<btrfile::PageSource::RandomReads> reads;
      if (mode != Mode::kChunks) reads.emplace(*source);
      read_all(*source, *order);
    }
  }
}

}  // namespace
