// GetFiles: the list, its labels, what is left out and what is cleared.
#include "engine/file_list.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/engine/check_fixture.h"

namespace {

using enginetest::Cp;
using enginetest::TempDir;

// Each test fills a temporary directory, calls engine::GetFiles with a mask and compares what the
// call leaves in JobState (names, sizes, counts, failure flags) and the labels it returns. Several
// tests pass the same JobState to a second call, so a rebuild has to replace the earlier list, not
// add to it.
TEST(FileList, MissingOrEmptyDirectoryGivesEmptyList) {
  TempDir dir;
  auto job = std::make_unique<engine::JobState>();
  // An empty directory, a missing one and a drive-letter path all have to end in the same zero
  // counts and labels.
  for (const std::string& path :
       {dir.path(), dir.path() + "/none", std::string("d:\\merkon\\dbfile")}) {
    const auto labels = engine::GetFiles(*job, path, "*.dbt");
    EXPECT_EQ(job->FileCount, 0);
    EXPECT_EQ(job->TotalSize, 0u);
    EXPECT_EQ(labels.files, Cp({"Файлов к проверке - 0"})[0]);
    EXPECT_EQ(labels.size, Cp({"Суммарный размер - 0"})[0]);
  }
}

TEST(FileList, ListsMatchingEntriesWithSubdirectoriesButNotDotEntries) {
  TempDir dir;
  dir.AddFile("a.dbt", 10);
  dir.AddFile("b.txt", 20);
  std::filesystem::create_directory(dir.path() + "/sub.dbt");
  auto job = std::make_unique<engine::JobState>();
  engine::GetFiles(*job, dir.path(), "*.dbt");
  ASSERT_EQ(job->FileCount, 2);
  EXPECT_EQ(job->FileNames[0], "a.dbt");
  EXPECT_EQ(job->FileNames[1], "sub.dbt");
  // The size listed for a directory depends on the file system, so the expected total takes it
  // from the entry itself; the 20 bytes of b.txt must stay out.
  EXPECT_EQ(job->TotalSize, 10u + static_cast<uint32_t>(job->FileSizes[1]));
  engine::GetFiles(*job, dir.path(), "*");
  EXPECT_EQ(job->FileCount, 3);
  EXPECT_EQ(job->TotalSize, 30u + static_cast<uint32_t>(job->FileSizes[2]));  // not added on
  for (std::size_t i = 0; i < job->FileCount; ++i) {
    EXPECT_NE(job->FileNames[i], ".");
    EXPECT_NE(job->FileNames[i], "..");
  }
}

// The total is the whole sum, above 2^31 and above 2^32 alike.
TEST(FileList, TotalSizeDoesNotWrap) {
  struct Case {
    // As a signed 32-bit number 3000000000 would turn negative, and 4500000000 modulo 2^32 would
    // show as 205032704.
    std::vector<off_t> sizes;
    const char* label;
  } cases[] = {
      {{1500000000, 1500000000}, "Суммарный размер - 3000000000"},
      {{3000000000, 1500000000}, "Суммарный размер - 4500000000"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      dir.AddFile("f" + std::to_string(i), c.sizes[i]);
    auto job = std::make_unique<engine::JobState>();
    EXPECT_EQ(engine::GetFiles(*job, dir.path(), "*").size, Cp({c.label})[0]);
  }
}

TEST(FileList, RebuildClearsFailureFlags) {
  TempDir dir;
  dir.AddFile("a", 1);
  dir.AddFile("b", 1);
  auto job = std::make_unique<engine::JobState>();
  engine::GetFiles(*job, dir.path(), "*");
  // Index 2 lies past the two listed files, so clearing only the first FileCount flags would fail
  // here.
  job->FileFailed[0] = job->FileFailed[1] = job->FileFailed[2] = true;
  engine::GetFiles(*job, dir.path(), "*");
  EXPECT_FALSE(job->FileFailed[0]);
  EXPECT_FALSE(job->FileFailed[1]);
  EXPECT_FALSE(job->FileFailed[2]);
}

TEST(FileList, HoldsAtMostTenThousandEntriesAndCountsTheRest) {
  TempDir dir;
  for (int i = 0; i < 10003; ++i) dir.AddFile("f" + std::to_string(i), 1);
  auto job = std::make_unique<engine::JobState>();
  const auto labels = engine::GetFiles(*job, dir.path(), "*");
  EXPECT_EQ(job->FileCount, 10000);
  EXPECT_EQ(job->FilesLeftOut, 3u);
  // Each file has one byte, so 10000 rather than 10003 shows that entries left out add nothing to
  // the total.
  EXPECT_EQ(job->TotalSize, 10000u);
  EXPECT_EQ(labels.files, Cp({"Файлов к проверке - 10000, не вошло ещё 3"})[0]);
  // The mask matches f1, f10 to f19, f100 to f199, f1000 to f1999 and f10000 to f10002: 1 + 10 +
  // 100 + 1000 + 3 = 1114. That fits, so the label loses its second part.
  EXPECT_EQ(engine::GetFiles(*job, dir.path(), "f1*").files, Cp({"Файлов к проверке - 1114"})[0]);
  EXPECT_EQ(job->FilesLeftOut, 0u);
}

}  // namespace
