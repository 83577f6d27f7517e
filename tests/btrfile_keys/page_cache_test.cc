// The cache of single pages under eviction: whatever the order of the reads (runs forwards and
// backwards, jumps, pages asked again), every page handed out holds the file's bytes of that
// page, and pages outside the file are refused.
#include "btrfile/page_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "btrfile/page_source.h"

namespace btrfile {
namespace {

TEST(PageCacheTest, PagesHoldTheFilesBytesUnderEviction) {
  constexpr uint32_t kPageSize = 512;
  constexpr uint64_t kPages = 300;
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("btrcheck-page-cache-" + std::to_string(::getpid())))
                               .string();
  {
    std::ofstream out(path, std::ios::binary);
    for (uint64_t p = 0; p < kPages; ++p)
      for (uint32_t i = 0; i < kPageSize; ++i) out.put(static_cast<char>((p * 7 + i) % 251));
  }
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  PageSource source(fd, kPages * kPageSize);
  source.SetPageSize(kPageSize);
  PageCache cache(source, 20 * kPageSize);  // far fewer frames than pages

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
  for (uint64_t p : order) {
    std::span<const uint8_t> bytes;
    ASSERT_TRUE(cache.Page(p, bytes)) << p;
    ASSERT_EQ(bytes.size(), kPageSize);
    for (uint32_t i = 0; i < kPageSize; i += 97)
      ASSERT_EQ(bytes[i], (p * 7 + i) % 251) << "page " << p << " byte " << i;
  }
  EXPECT_LT(cache.reads(), order.size());
  std::span<const uint8_t> bytes;
  EXPECT_FALSE(cache.Page(kPages, bytes));
  EXPECT_FALSE(cache.Page(UINT64_MAX, bytes));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace btrfile
