// Copies out of a read-only mapping: what lies outside it is refused, a file cut short under
// it costs the copies past its new end and nothing else, a file grown back reads what it holds
// now, mapping can be turned off, and a SIGBUS that is no guarded copy's still ends the process.
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_directory.h"

namespace plat {
namespace {

constexpr std::size_t kOsPage = 4096;
constexpr std::size_t kFilePages = 8;

uint8_t PatternByte(std::size_t at, uint8_t seed) {
  return static_cast<uint8_t>((at * 13 + seed) % 251 + 1);  // never 0
}

class MappedFileTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = btrtest::FreshTestDirectory("btrcheck-mapped"); }
  void TearDown() override {
    for (const int fd : fds_) ::close(fd);
    std::filesystem::remove_all(dir_);
  }

  // A file of kFilePages OS pages of PatternByte(i, seed), open read-only.
  int MakeFile(const std::string& name, uint8_t seed = 0) {
    const std::string path = (dir_ / name).string();
    Write(path, kFilePages * kOsPage, seed);
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  void Write(const std::string& path, std::size_t bytes, uint8_t seed) {
    std::vector<uint8_t> image(bytes);
    for (std::size_t i = 0; i < bytes; ++i) image[i] = PatternByte(i, seed);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, image.data(), bytes, 0), static_cast<ssize_t>(bytes));
    ::close(fd);
  }
  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
  // A death test's child runs the test from its start in a directory of its own and dies
  // before its TearDown: it removes that directory itself before it dies. What it has mapped
  // or open stays readable meanwhile.
  void RemoveOwnDirectory() const {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path dir_;
  std::vector<int> fds_;
};

struct CopyCase {
  const char* name;
  uint64_t offset;
  std::size_t n;
  bool copied;
};

class CopyOutRange : public MappedFileTest, public testing::WithParamInterface<CopyCase> {};

TEST_P(CopyOutRange, CopiesWhatLiesInsideTheMapping) {
  const CopyCase& c = GetParam();
  const int fd = MakeFile("f");
  // The mapping holds less than the file: what lies past it is refused, not read.
  const uint64_t length = kFilePages * kOsPage - 100;
  const auto mapped = MappedFile::Map(fd, length);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->length(), length);
  std::vector<uint8_t> out(c.n + 1, 0);
  EXPECT_EQ(mapped->CopyOut(c.offset, c.n, out.data()), c.copied);
  for (std::size_t i = 0; c.copied && i < c.n; ++i)
    ASSERT_EQ(out[i], PatternByte(c.offset + i, 0)) << i;
  EXPECT_EQ(out[c.n], 0) << "copied past the bytes asked for";
  // The same range as the second of two copies: the first, sound one does not carry it.
  std::vector<uint8_t> head(6, 0), second(c.n + 1, 0);
  EXPECT_EQ(mapped->CopyOut(1, head.size(), head.data(), c.offset, c.n, second.data()), c.copied);
  EXPECT_EQ(second[c.n], 0) << "copied past the bytes asked for";
  for (std::size_t i = 0; c.copied && i < c.n; ++i) ASSERT_EQ(second[i], out[i]) << i;
  if (c.copied) {
    EXPECT_EQ(head[5], PatternByte(6, 0));
  }
  mapped->FetchAhead(c.offset);  // never faults, inside or out
  mapped->FetchAhead(c.offset, c.n);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyOutRange,
    testing::Values(CopyCase{"FirstBytes", 0, 10, true},
                    CopyCase{"AcrossPages", kOsPage - 3, kOsPage + 6, true},
                    CopyCase{"UpToTheEnd", kFilePages* kOsPage - 200, 100, true},
                    CopyCase{"OneByteOver", kFilePages* kOsPage - 200, 101, false},
                    CopyCase{"AtTheEnd", kFilePages* kOsPage - 100, 1, false},
                    CopyCase{"FarOut", UINT64_MAX - 5, 10, false}, CopyCase{"Nothing", 5, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Cut short under the mapping, then grown back: copies past the new end fail, those before it
// and those after the file is whole again read what the file holds.
// A visit that reads the bytes at the offsets it is given, one after the other.
struct Reads {
  std::vector<uint64_t> at;
  uint64_t sum = 0;
};
void ReadEach(void* context, const uint8_t* bytes, uint64_t length) {
  Reads& r = *static_cast<Reads*>(context);
  for (const uint64_t at : r.at)
    if (at < length) r.sum += bytes[at];
}

bool Visit(const MappedFile& mapped, std::vector<uint64_t> at, uint64_t& sum) {
  Reads reads{std::move(at)};
  const bool visited = mapped.Visit(&ReadEach, &reads);
  sum = reads.sum;
  return visited;
}

TEST_F(MappedFileTest, FileCutShortAndGrownBack) {
  const int fd = MakeFile("f");
  const auto mapped = MappedFile::Map(fd, kFilePages * kOsPage);
  ASSERT_TRUE(mapped);
  std::vector<uint8_t> out(kOsPage);
  ASSERT_TRUE(mapped->CopyOut(5 * kOsPage, kOsPage, out.data()));  // mapped in before the cut
  ASSERT_EQ(::truncate(PathOf("f").c_str(), 2 * kOsPage + 100), 0);
  const uint64_t faults = GuardedFaults();
  EXPECT_TRUE(mapped->CopyOut(kOsPage, kOsPage, out.data()));
  EXPECT_EQ(out[7], PatternByte(kOsPage + 7, 0));
  EXPECT_FALSE(mapped->CopyOut(5 * kOsPage, kOsPage, out.data()));
  EXPECT_FALSE(mapped->CopyOut(3 * kOsPage - 1, 2, out.data()));  // the last byte's page stays
  EXPECT_FALSE(mapped->CopyOut(7 * kOsPage, 1, out.data()));
  // Two copies under one guard: the second, past the cut, ends both.
  std::vector<uint8_t> head(6);
  EXPECT_FALSE(mapped->CopyOut(0, head.size(), head.data(), 5 * kOsPage + 6, 400, out.data()));
  // A visit of the whole mapping reads what the file holds and ends at the first byte it no
  // longer holds.
  uint64_t sum = 0;
  EXPECT_TRUE(Visit(*mapped, {7, kOsPage + 7}, sum));
  EXPECT_EQ(sum, PatternByte(7, 0) + PatternByte(kOsPage + 7, 0));
  EXPECT_FALSE(Visit(*mapped, {kOsPage + 7, 5 * kOsPage, 7}, sum));
  EXPECT_EQ(GuardedFaults(), faults + 5);
  // The OS page the cut falls into reads the bytes before the cut and zeros after it.
  EXPECT_TRUE(mapped->CopyOut(2 * kOsPage, kOsPage, out.data()));
  EXPECT_EQ(out[99], PatternByte(2 * kOsPage + 99, 0));
  EXPECT_EQ(out[100], 0);

  Write(PathOf("f"), kFilePages * kOsPage, 7);
  for (std::size_t page = 0; page < kFilePages; ++page) {
    ASSERT_TRUE(mapped->CopyOut(page * kOsPage, kOsPage, out.data())) << page;
    EXPECT_EQ(out[1], PatternByte(page * kOsPage + 1, 7)) << page;
  }
  EXPECT_TRUE(mapped->CopyOut(0, head.size(), head.data(), 5 * kOsPage + 6, 400, out.data()));
  EXPECT_EQ(out[0], PatternByte(5 * kOsPage + 6, 7));
  EXPECT_TRUE(Visit(*mapped, {5 * kOsPage + 1}, sum));
  EXPECT_EQ(sum, PatternByte(5 * kOsPage + 1, 7));
  EXPECT_EQ(GuardedFaults(), faults + 5);
}

TEST_F(MappedFileTest, NoMappingWhereItIsRefusedOrCannotBe) {
  const int fd = MakeFile("f");
  AllowFileMapping(false);
  EXPECT_FALSE(MappedFile::Map(fd, kOsPage));
  AllowFileMapping(true);
  EXPECT_FALSE(MappedFile::Map(fd, 0));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(MappedFile::Map(pipe_fds[0], kOsPage));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_EQ(::truncate(PathOf("f").c_str(), 0), 0);
  EXPECT_FALSE(MappedFile::Map(fd, kOsPage));  // nothing left to map
  // Only what the file holds is mapped.
  ASSERT_EQ(::truncate(PathOf("f").c_str(), 3 * kOsPage), 0);
  const auto mapped = MappedFile::Map(fd, kFilePages * kOsPage);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->length(), 3 * kOsPage);
}

// The readers of one file share its mapping, whatever descriptor each opened it with; another
// file, or the file seen at another length, gets one of its own; it is undone with the last of
// its readers (in slices by several threads when it is large), and refused where mapping is.
TEST_F(MappedFileTest, ReadersOfOneFileShareOneMapping) {
  const int fd = MakeFile("shared", 3);
  const int again = ::open(PathOf("shared").c_str(), O_RDONLY);
  ASSERT_GE(again, 0);
  fds_.push_back(again);
  const int other = MakeFile("other", 4);
  const uint64_t made = MappingsMade(), held = MappingsHeld();
  auto first = MappedFile::Shared(fd, kFilePages * kOsPage);
  ASSERT_TRUE(first);
  auto second = MappedFile::Shared(again, kFilePages * kOsPage);
  EXPECT_EQ(second, first);
  auto shorter = MappedFile::Shared(again, 2 * kOsPage);
  ASSERT_TRUE(shorter);
  EXPECT_NE(shorter, first);
  EXPECT_EQ(shorter->length(), 2 * kOsPage);
  auto elsewhere = MappedFile::Shared(other, kFilePages * kOsPage);
  ASSERT_TRUE(elsewhere);
  EXPECT_NE(elsewhere, first);
  uint8_t byte = 0;
  ASSERT_TRUE(second->CopyOut(5 * kOsPage + 1, 1, &byte));
  EXPECT_EQ(byte, PatternByte(5 * kOsPage + 1, 3));
  ASSERT_TRUE(elsewhere->CopyOut(5 * kOsPage + 1, 1, &byte));
  EXPECT_EQ(byte, PatternByte(5 * kOsPage + 1, 4));
  EXPECT_EQ(MappingsMade() - made, 3u);
  EXPECT_EQ(MappingsHeld() - held, 3u);
  first.reset();
  EXPECT_EQ(MappingsHeld() - held, 3u);  // the second reader still holds it
  second.reset(), shorter.reset(), elsewhere.reset();
  EXPECT_EQ(MappingsHeld(), held);
  // Let go of, it is made anew for the next reader.
  EXPECT_TRUE(MappedFile::Shared(fd, kFilePages * kOsPage));
  EXPECT_EQ(MappingsMade() - made, 4u);
  AllowFileMapping(false);
  EXPECT_FALSE(MappedFile::Shared(fd, kFilePages * kOsPage));
  AllowFileMapping(true);

  // A large file (sparse: its holes read as zeros), read all over and undone by four threads.
  const std::string big = PathOf("big");
  const uint64_t big_bytes = (72u << 20) + 3 * kOsPage;
  {
    const int out = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(out, 0);
    const uint8_t last = 0x5A;
    ASSERT_EQ(::pwrite(out, &last, 1, static_cast<off_t>(big_bytes - 1)), 1);
    ::close(out);
  }
  const int big_fd = ::open(big.c_str(), O_RDONLY);
  ASSERT_GE(big_fd, 0);
  fds_.push_back(big_fd);
  SetUndoThreads(4);
  {
    auto mapping = MappedFile::Shared(big_fd, big_bytes);
    ASSERT_TRUE(mapping);
    uint64_t sum = 0;
    for (uint64_t at = 0; at < big_bytes; at += kOsPage) {
      ASSERT_TRUE(mapping->CopyOut(at, 1, &byte));
      sum += byte;
    }
    ASSERT_TRUE(mapping->CopyOut(big_bytes - 1, 1, &byte));
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(sum, 0u);
  }
  SetUndoThreads(1);
  EXPECT_EQ(MappingsHeld(), held);
}

// Threads copying out of mappings of their own files at once, two of the files cut short:
// each thread's faults end its own copies only.
TEST_F(MappedFileTest, ThreadsAndFilesAreGuardedApart) {
  constexpr int kThreads = 4;
  std::vector<std::unique_ptr<MappedFile>> maps;
  for (int t = 0; t < kThreads; ++t) {
    maps.push_back(
        MappedFile::Map(MakeFile("f" + std::to_string(t), uint8_t(t)), kFilePages * kOsPage));
    ASSERT_TRUE(maps.back());
  }
  for (int t = 0; t < kThreads; t += 2)
    ASSERT_EQ(::truncate(PathOf("f" + std::to_string(t)).c_str(), kOsPage), 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> out(kOsPage);
      for (int round = 0; round < 200; ++round) {
        for (std::size_t page = 0; page < kFilePages; ++page) {
          const bool copied = maps[t]->CopyOut(page * kOsPage, kOsPage, out.data());
          const bool cut = t % 2 == 0 && page > 0;
          if (copied == cut || (copied && out[3] != PatternByte(page * kOsPage + 3, uint8_t(t))))
            ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The guard is no blanket handler: a fault outside any guarded copy, and a SIGBUS sent to the
// process, end it as they would without it.
TEST_F(MappedFileTest, OtherBusErrorsStillEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int fd = MakeFile("f");
  const auto mapped = MappedFile::Map(fd, kFilePages * kOsPage);  // the guard is installed
  ASSERT_TRUE(mapped);
  void* own = ::mmap(nullptr, kFilePages * kOsPage, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(own, MAP_FAILED);
  const std::string path = PathOf("f");
  EXPECT_DEATH(
      {
        std::vector<uint8_t> out(kOsPage);
        if (::truncate(path.c_str(), kOsPage) != 0) std::abort();
        mapped->CopyOut(4 * kOsPage, kOsPage, out.data());  // guarded: survives
        RemoveOwnDirectory();
        volatile const uint8_t* p = static_cast<const uint8_t*>(own) + 4 * kOsPage;
        std::fprintf(stderr, "read %d\n", *p);
      },
      "");
  EXPECT_DEATH(
      {
        std::vector<uint8_t> out(kOsPage);
        mapped->CopyOut(0, kOsPage, out.data());
        RemoveOwnDirectory();
        ::kill(::getpid(), SIGBUS);
        std::fprintf(stderr, "still here\n");
      },
      "");
  ::munmap(own, kFilePages * kOsPage);
}

}  // namespace
}  // namespace plat
